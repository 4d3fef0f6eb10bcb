// User data: the host's bytes, the per-picture marker packet and the editing-information
// packets. Each packet is opened by the user data start code and ends byte-aligned.
//
// User data must never emulate a start code (23 zero bits in a row); host data that would
// is not written (with a warning), and the encoder's own packets cut every field to its
// width so that no value can spill into its neighbours.
#ifndef PELORIX_ENCODER_USER_DATA_H
#define PELORIX_ENCODER_USER_DATA_H

#include <cstddef>
#include <cstdint>

#include "records/sequence_records.h"
#include "bitstream/bitstream.h"

// True when the bytes contain 23 or more consecutive zero bits.
bool user_data_emulates_start_code(const uint8_t *data, size_t length);
// Writes 00 00 01 B2 and the bytes; false (nothing written, warning logged) when the
// bytes would emulate a start code. Aligns before and after.
bool write_user_data(Bitstream *bs, const uint8_t *data, size_t length);

// The 28-byte marker packet; counter = picture index mod 255.
void send_user_data_packet(Bitstream *bs, MPEG2Sequence *sequence, int32_t picture_index);
// Editing information, kind 0 (after the sequence extension) or 2 (per picture).
void send_editing_info(int32_t kind, Bitstream *bs, MPEG2Sequence *sequence);
void send_editing_item12(MPEG2Sequence *sequence, Bitstream *bs);
void send_editing_time_code(MPEG2Sequence *sequence, Bitstream *bs);
void send_editing_item6(MPEG2Sequence *sequence, Bitstream *bs);

#endif
