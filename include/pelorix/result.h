/* Result codes of the encoder and their texts. */
#ifndef PELORIX_RESULT_H
#define PELORIX_RESULT_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PELORIX_BUILDING_LIBRARY)
#define PELORIX_API __attribute__((visibility("default")))
#else
#define PELORIX_API
#endif

/* Values returned by the exported drivers and raised inside the encoder. 3 is reserved. */
typedef enum qora_return_values {
    QORA_SUCCESS = 0,
    QORA_INTERRUPT = 1,
    QORA_UNKNOWN_ERROR = 2,
    QORA_MEMORY_ERROR = 4,
    QORA_READ_ERROR = 5,
    QORA_WRITE_ERROR = 6,
    QORA_INPUT_FILE_ERROR = 7,
    QORA_INPUTFILE_NOT_FOUND = 8,
    QORA_INPUTFILE_INVALID = 9,
    QORA_INPUTFILE_CORRUPT = 10,
    QORA_INPUT_FORMAT_ERROR = 11,
    QORA_OUTPUT_FILE_ERROR = 12,
    QORA_OUTPUT_FILE_NOT_CREATABLE = 13,
    QORA_OUTPUT_FORMAT_ERROR = 14,
    QORA_UNEXPECTED_END_OF_FILE = 15,
    QORA_PARAMETERS_INVALID = 16,
    QORA_STREAM_TYPE_RESERVED = 17,
    QORA_IRREGULAR_VIDEO_STREAM_ID = 18,
    QORA_MPEG1_NOT_SUPPORTED = 19,
    QORA_FEATURE_NOT_SUPPORTED = 20,
    QORA_MISC_ERROR = 21
} qora_return_values;

/* One encoder session per process. The encoder keeps process-wide state, so a second
   session cannot run beside the first: a session call made while another session runs
   (one of its calls in progress on another thread, its run open between qve_Encode and
   qve_EncoderFinish, or its session opened by another thread and not finished yet) is
   refused at once with this result, touches nothing and logs "another encoder session is
   running in this process". The same holds for qveBuf_Init and for PushEncoder_Create and
   PushEncoder_StartEncoder while the family's session belongs to another thread. */
#define PELORIX_SESSION_BUSY QORA_MISC_ERROR

/* The constant name text of a result code; "Unknown Error" for 3 and any value outside 0..21.
   Keeps no state: the caller passes the code it got. */
PELORIX_API const char *qoraGetLastErrorMsg(int code);

#ifdef __cplusplus
}
#endif

#endif
