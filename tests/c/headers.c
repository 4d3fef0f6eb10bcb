/* Every public header compiles as C, and a few exports can be called from C. */
#include <stdio.h>
#include <string.h>

#include "pelorix/convert.h"
#include "pelorix/encoder.h"
#include "pelorix/foundation.h"
#include "pelorix/guid.h"
#include "pelorix/push_encoder.h"
#include "pelorix/qvebuf.h"
#include "pelorix/analysis.h"
#include "pelorix/file_input.h"
#include "pelorix/result.h"
#include "pelorix/sequence_params.h"
#include "pelorix/ui.h"

int main(void)
{
    /* Failures are counted instead of ending the program, so one run reports every check that
       fails. */
    int failures = 0;
    if (strcmp(qoraGetLastErrorMsg(QORA_SUCCESS), "Success") != 0) {
        fprintf(stderr, "qoraGetLastErrorMsg(0) is wrong\n");
        ++failures;
    }
    if (IsLittleEndian() != 1) {
        fprintf(stderr, "IsLittleEndian is not 1\n");
        ++failures;
    }
    if (CheckCPUs() < 1) {
        fprintf(stderr, "CheckCPUs is below 1\n");
        ++failures;
    }
    if (zent_SetLogLevel(-1) != 0) {
        fprintf(stderr, "zent_SetLogLevel does not return 0\n");
        ++failures;
    }
    {
        /* Also passed with its size to the string read, which must report the missing key by
           returning -1. */
        char buffer[8];
        /* A key that does not exist gives the default and -1. */
        if (getRegistryKeyInt("SOFTWARE\\Pelorix C test\\none", "none", 17) != 17 ||
            getRegistryKeyString("SOFTWARE\\Pelorix C test\\none", "none", buffer, sizeof buffer) != -1) {
            fprintf(stderr, "registry reads of a missing key are wrong\n");
            ++failures;
        }
    }
    {
        /* A host's own sequence record: sub-records and defaults, the host's values, release. */
        MPEG2Sequence seq;
        /* The record is the host's own memory, so it is cleared before qve_SequenceInit fills in
           the sub-record pointers. */
        memset(&seq, 0, sizeof seq);
        /* The order matters: the three pointers are tested first, and || stops before a null one
           is followed. The frame rate is in thousandths, so 25000 is 25 pictures a second. */
        if (qve_SequenceInit(&seq) != 0 || !seq.sequence_display_extension || !seq.gop_header ||
            !seq.picture_coding_extension || seq.sequence_header->frame_rate != 25000 ||
            seq.sequence_display_extension->video_format != 5 ||
            seq.picture_coding_extension->intra_dc_precision != -1) {
            fprintf(stderr, "qve_SequenceInit does not give the defaults\n");
            ++failures;
        } else {
            SequenceDisplayExtensionParams *d = seq.sequence_display_extension;
            /* Writes through the sub-records as a C host would, before they are released. */
            d->colour_description = 1;
            d->display_horizontal_size = 640;
            d->display_vertical_size = 480;
            seq.gop_header->time_code_hours = 1;
            /* Success alone is not enough: the pointer must also be cleared, so that the host is
               not left with a released record. */
            if (free_sequence_records(&seq) != 0 || seq.sequence_display_extension != NULL) {
                fprintf(stderr, "free_sequence_records does not release the record\n");
                ++failures;
            }
        }
        /* A C host and the library share these records in memory, so their sizes have to agree in
           both languages. */
        if (sizeof(PictureCodingExtensionParams) != 84 || sizeof(SequenceDisplayExtensionParams) != 28 ||
            sizeof(GopHeaderParams) != 32) {
            fprintf(stderr, "sequence records have other sizes in C\n");
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
