// The coded streams of a few short runs (I, P and B pictures; frame and field
// pictures; two sizes; 4:2:0 and 4:2:2; every CPU mode) must not change when the
// motion kernels are made faster: each stream's SHA-256 is compared with a table
// made from the encoder before its kernels were accelerated.
//
// When a change is meant to change streams, regenerate the table from a tree that
// has that change and none of the kernel work:
//   PELORIX_PRINT_CHECKSUMS=1 ./tests/test_motion_compensation --gtest_filter='StreamChecksums*'
// prints one table line per run (and does not fail); paste them into kExpected.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/motion_fixture.h"
#include "support/test_host.h"

using namespace pelorix_test;

namespace {

// ---- SHA-256 ------------------------------------------------------------------------------

class Sha256 {
public:
    explicit Sha256(const std::vector<uint8_t>& data) {
        std::vector<uint8_t> m(data);
        const uint64_t bits = uint64_t(data.size()) * 8;
        m.push_back(0x80);
        while (m.size() % 64 != 56) m.push_back(0);
        for (int k = 7; k >= 0; --k) m.push_back(uint8_t(bits >> (8 * k)));
        for (size_t off = 0; off < m.size(); off += 64) block(&m[off]);
    }
    std::string hex() const {
        std::string s;
        char buf[9];
        for (uint32_t v : h_) {
            std::snprintf(buf, sizeof buf, "%08x", v);
            s += buf;
        }
        return s;
    }

private:
    static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void block(const uint8_t* p) {
        static const uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
        h_[5] += f;
        h_[6] += g;
        h_[7] += h;
    }
    std::array<uint32_t, 8> h_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};

// ---- The runs -----------------------------------------------------------------------------

struct ChecksumRun {
    const char* name;
    int width, height, chroma;
    int N, M, pictures;
    bool interlaced, fields;
    int bit_rate;   // rate control at this rate
    int noise;
};

// Textured moving content with light noise, rate control on, one estimator thread
// (the host pins it), so that every decision of the estimator, the compensation and
// the rate control shows in the stream.
const ChecksumRun kRuns[] = {
    {"cif_ipb_progressive", 352, 288, 420, 6, 3, 7, false, false, 2000000, 2},
    {"sd_ipb_interlaced_frames", 720, 576, 420, 6, 3, 6, true, false, 5000000, 2},
    {"cif_ipb_field_pictures", 352, 288, 420, 6, 3, 6, false, true, 3000000, 2},
    {"cif_p_dual_prime", 352, 288, 420, 4, 1, 4, true, false, 3000000, 2},
    {"cif_422_ipb_interlaced", 352, 288, 422, 6, 2, 5, true, false, 4000000, 1},
};

struct Expected {
    const char* key;  // run name and CPU mode
    const char* sha256;
};

// Made with the encoder as it was before its motion kernels were accelerated.
const Expected kExpected[] = {
#include "stream_checksums.inc"
};

std::string key_of(const ChecksumRun& r, int mode) { return std::string(r.name) + "/mode" + std::to_string(mode); }

const char* expected_for(const std::string& key) {
    for (const Expected& e : kExpected)
        if (key == e.key) return e.sha256;
    return nullptr;
}

struct Param {
    int run;
    int mode;
};

class StreamChecksums : public MotionTest<true>, public ::testing::WithParamInterface<Param> {};

TEST_P(StreamChecksums, StreamIsUnchanged) {
    const ChecksumRun& r = kRuns[GetParam().run];
    const int mode = GetParam().mode;
    HostSettings s;
    s.width = r.width;
    s.height = r.height;
    s.chroma_format = r.chroma;
    s.N = r.N;
    s.M = r.M;
    s.pictures = r.pictures;
    s.interlaced = r.interlaced;
    s.field_pictures = r.fields;
    s.fixed_quant = 0;
    s.bit_rate = r.bit_rate;
    s.noise = r.noise;
    s.cpu_mode = mode;
    const HostRun run = encode_with_host(s);
    ASSERT_EQ(run.result, 0);
    ASSERT_FALSE(run.stream.empty());
    // Unwatched, the B pictures are not rebuilt: the stream must not notice.
    s.watch_reconstruction = false;
    const HostRun unwatched = encode_with_host(s);
    ASSERT_EQ(unwatched.result, 0);
    EXPECT_TRUE(unwatched.stream == run.stream) << "the stream depends on whether the reconstruction is watched";
    const std::string key = key_of(r, mode);
    const std::string sum = Sha256(run.stream).hex();
    const char* print = std::getenv("PELORIX_PRINT_CHECKSUMS");
    if (print && *print && std::strcmp(print, "0") != 0) {
        std::printf("    {\"%s\", \"%s\"},\n", key.c_str(), sum.c_str());
        return;
    }
    const char* want = expected_for(key);
    ASSERT_NE(want, nullptr) << "no checksum recorded for " << key;
    EXPECT_EQ(sum, want) << key << ": " << run.stream.size() << " bytes";
}

std::vector<Param> all_params() {
    std::vector<Param> v;
    for (int k = 0; k < int(std::size(kRuns)); ++k)
        for (int mode = 0; mode <= 4; ++mode) v.push_back({k, mode});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Runs, StreamChecksums, ::testing::ValuesIn(all_params()),
                         [](const ::testing::TestParamInfo<Param>& i) {
                             return std::string(kRuns[i.param.run].name) + "_mode" + std::to_string(i.param.mode);
                         });

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(Sha256({}).hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(Sha256(std::vector<uint8_t>(abc.begin(), abc.end())).hex(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
