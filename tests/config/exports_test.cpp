// The session and option exports are visible in the shared library; the
// configuration internals are not.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// Opens the built shared library at run time and looks names up with dlsym, so the checks see its
// dynamic symbol table rather than what this program links.
TEST(ConfigExports, VisibleAndHidden) {
    void* lib = dlopen(PELORIX_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char* exported[] = {"qve_EncoderInit",        "qve_EncoderDllVersion",      "qve_SequenceInit",
                              "qve_EncoderOptionsFromArg", "getPresets",              "qoraInitQveOptions",
                              "qveLoadOptionsFromRegistry", "qveCheckOptions",        "qoraInitVideoEncoderOptions",
                              "qoraSystemCheckPalOrNtsc", "qora_SetMemoryCallbacks", "ImageFormatInfoInit"};
    for (const char* name : exported) EXPECT_NE(dlsym(lib, name), nullptr) << name;
    // dlsym does no demangling, so C++ functions must be asked for by their mangled names; under
    // plain names they would be missing in any build and the check would prove nothing. The global
    // variable keeps its plain name.
    const char* hidden[] = {"_Z20init_encoder_contextP14EncoderContext", "_Z11check_inputP14EncoderContext",
                            "_Z13apply_profileP14EncoderContext", "current_encoder_context"};
    for (const char* name : hidden) EXPECT_EQ(dlsym(lib, name), nullptr) << name;
    using VersionFn = int (*)();
    auto version = reinterpret_cast<VersionFn>(dlsym(lib, "qve_EncoderDllVersion"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 4651);
    dlclose(lib);
}

}  // namespace
