/* Sequence description records: their allocation and defaults. The records themselves
   are public (pelorix/encoder.h, pelorix/sequence_params.h). */
#ifndef PELORIX_CONFIG_SEQUENCE_RECORDS_H
#define PELORIX_CONFIG_SEQUENCE_RECORDS_H

#include <stdint.h>

#include "pelorix/encoder.h"
#include "pelorix/sequence_params.h"

#ifdef __cplusplus
/* Allocates the sub-records of a sequence (zero-filled, tag "seq"). false when an
   allocation failed; what was allocated is released again and every slot is null. */
bool alloc_sequence_records(MPEG2Sequence *sequence);
/* Sets every default of the sub-records, gops_left 0 and the two matrix pointers. */
void init_sequence_defaults(MPEG2Sequence *sequence);
#endif

#endif
