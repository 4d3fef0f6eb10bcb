/* The 16-byte identifier of media subtypes and media records, shared by the
 * conversion and push-encoder interfaces. Usable from C. */
#ifndef PELORIX_GUID_H
#define PELORIX_GUID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A 16-byte identifier (32-bit field, two 16-bit fields, 8 bytes). */
#ifndef PELORIX_GUID_DEFINED
#define PELORIX_GUID_DEFINED
typedef struct PelorixGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} PelorixGuid;
#endif

#ifdef __cplusplus
}
#endif

#endif /* PELORIX_GUID_H */
