// Exports of the shared library: the foundation's C functions are there, its internal
// helpers are not. Loading and unloading the library runs its entry routine.
#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/foundation_fixture.h"
#include "platform/paths.h"
#include "platform/registry_store.h"

namespace {

// Dynamic symbols the library defines: name -> demangled name.
struct SymbolTable {
    // Names as the linker sees them: C functions appear plainly, C++ functions in mangled form.
    // The second set holds the readable form, with parameter lists.
    std::set<std::string> names;
    std::set<std::string> demangled;
    // Set after both passes have succeeded. Tests must check it first, because empty sets would
    // satisfy the checks that a name is absent.
    bool ok = false;
};

// Runs nm twice over the library, plain and then with -C, and fills one set per pass. On failure
// it returns what was gathered so far with ok still false.
SymbolTable read_symbols(const std::string& library)
{
    SymbolTable table;
    for (int pass = 0; pass < 2; ++pass) {
        // The first pass runs nm -D --defined-only 'path', the second adds -C. Symbols the library
        // merely imports are left out. The quotes let the path contain spaces, but it must not
        // contain a single quote.
        const std::string command = std::string("nm -D --defined-only ") + (pass ? "-C " : "") + "'" + library + "' 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return table;
        char line[4096];
        int count = 0;
        while (std::fgets(line, sizeof line, pipe)) {
            std::string l(line);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                l.pop_back();
            // "<address> <type> <name>"
            size_t first = l.find(' ');
            // For "0000000000001139 T CheckCPUs" the spaces are at 16 and 18, so the name starts
            // at 19. The rest of the line is taken whole because demangled names contain spaces
            // themselves. Without the npos test, first + 1 would wrap to 0 and the search would
            // start over from the beginning.
            size_t second = first == std::string::npos ? first : l.find(' ', first + 1);
            if (second == std::string::npos)
                continue;
            (pass ? table.demangled : table.names).insert(l.substr(second + 1));
            ++count;
        }
        // popen succeeds once the shell starts, so a missing nm or an unreadable library shows up
        // here as a nonzero status. A run without a single symbol counts as failure too.
        if (pclose(pipe) != 0 || count == 0)
            return table;
    }
    table.ok = true;
    return table;
}

TEST(Symbols, FoundationExportsArePresent)
{
    const SymbolTable table = read_symbols(PELORIX_SHARED_LIB);
    // Stops at once if nm failed, instead of reporting every name in the list as not exported.
    ASSERT_TRUE(table.ok) << "cannot read the dynamic symbols of " << PELORIX_SHARED_LIB;
    // Looked up in the plain set, so a function that is still exported but has lost its C linkage
    // fails as well: its mangled name does not match.
    const char* exports[] = {
        "CheckMMXTechnology", "CPU_SetupFeatureFlag", "CheckCPUs", "IsLittleEndian",
        "getRegistryKeyInt", "setRegistryKeyInt", "getRegistryKeyString", "setRegistryKeyString",
        "pelorix_GetConfigValue", "pelorix_SetConfigValue", "pelorix_GetConfigString",
        "pelorix_SetConfigString", "pelorix_SetAppKey", "zent_SetLogLevel", "qoraGetLastErrorMsg",
    };
    // EXPECT keeps the loop going, so one run lists the missing names together.
    for (const char* name : exports)
        EXPECT_TRUE(table.names.count(name)) << name << " is not exported";
}

// Every exported family a host links against.
TEST(Symbols, EveryFamilyIsExported)
{
    const SymbolTable table = read_symbols(PELORIX_SHARED_LIB);
    ASSERT_TRUE(table.ok);
    // These names are what host programs resolve, so renaming a function or dropping it from the
    // exports breaks this test even if the library itself still builds.
    const char* exports[] = {
        // encoder session
        "qve_EncoderInit", "qve_Encode", "qve_EncoderProc", "qve_EncodeGop", "qve_EncoderFinish",
        "qve_EncodeCmd", "qve_EncoderOptionsFromArg", "qve_SetBitstreamBuffer", "qve_SequenceInit", "free_sequence_records",
        "qve_EncoderDllVersion", "qve_SetHandles",
        // buffer family and push encoder
        "qveBuf_Init", "qveBuf_SetParams", "qveBuf_WriteFrame", "qveBuf_EncodeGop", "qveBuf_Exit",
        "PushEncoder_Create", "PushEncoder_SetOptions", "PushEncoder_CheckMediaType",
        "PushEncoder_StartEncoder", "PushEncoder_GetInputBuffer", "PushEncoder_GetOutputBuffer",
        "PushEncoder_Encode", "PushEncoder_ExitEncoder",
        // options
        "qoraInitVideoEncoderOptions", "qoraInitQveOptions", "qveCheckOptions", "qveLoadOptionsFromRegistry",
        "qora_SetMemoryCallbacks", "getPresets",
        // picture processing
        "convertRGB24ToYUV420SE", "qoraConvertToYUV", "qoraConvertToYUV2", "qoraResizeYUV", "qoraPreFilterYUV",
        "qoraPreFilterYUV2", "qoraMedianFilter3", "qoraReadTrailer", "qoraSystemCheckPalOrNtsc",
        "ConvertInterlacedFieldToFrame", "ConvertInterlacedFrameToField", "ConvertInterlacedFrameToField16",
        "SmpteTimecodeCopy",
        // file input
        "zent_InitPlugins", "zent_DeletePlugins", "zent_GetPluginManager", "zent_GetVideoInfo",
        "zent_GetVideoCompression", "zent_GetVideoCompression_NotYet", "qve_FileInit", "qve_FileClose",
        "qve_EncoderGetFileInfo", "ImageFormatInfoInit", "ImagePadding", "imgParseColorFormat", "strFromFourCC",
        "strToFourCC",
        // stream analysis
        "zent_GetMPEGProgramStreamInfo", "zent_GetMPEGVideoInfo", "zent_GetBitstreamInfo",
        "zent_GetMPEGBitstreamInfo", "zent_GetMPEGAudioInfo",
        // user interface and picture callback
        "qve_EncoderWindow", "qve_EncoderDialog", "qve_GetVideoImage",
        // helpers
        "memcpy_mmx", "memcpy_sse2",
    };
    for (const char* name : exports)
        EXPECT_TRUE(table.names.count(name)) << name << " is not exported";
}

TEST(Symbols, InternalHelpersAreHidden)
{
    const SymbolTable table = read_symbols(PELORIX_SHARED_LIB);
    // Essential here: with an empty table the checks below would pass without having looked at a
    // symbol.
    ASSERT_TRUE(table.ok);
    // The list mixes functions and variables. Global variables keep their plain name even in C++,
    // so the lookup in names finds them, while C++ functions need the demangled set.
    const char* hidden[] = {
        "DbgInitialize", "DbgTerminate", "DbgLog", "DbgLogTrace", "DbgLogText", "DbgCheckLevel",
        "DbgWriteLine", "msg_error", "msg_warning", "msg_info", "msg_info2", "msg_send",
        "set_message_handler", "bsl_STDerrorhandler", "default_log_function",
        "default_message_callback", "open_message_log", "aligned_malloc", "aligned_free",
        "checked_alloc", "checked_calloc", "checked_free", "mem_alloc", "mem_free",
        "set_alloc_callback", "set_free_callback", "falloc", "frame_free", "detectCpuFeatures",
        "osSupportsFeature", "mapCpuModelName", "get_cpu_mhz", "cpu_simd_support", "cpu_mode",
        "cpu_feature_flags", "app_key_path", "module_instance", "DllMain", "splitCommandLine",
        "getFileNamePart", "stripFileName", "fileOpenRead", "fileExists", "getModuleVersion",
        "set_log_level", "analysis_log", "open_debug_file", "current_encoder_context",
        "message_verbosity",
    };
    for (const char* name : hidden) {
        EXPECT_FALSE(table.names.count(name)) << name << " is exported";
        // An exported C++ DbgLog would be listed as "DbgLog(" and its parameters. The added
        // parenthesis keeps "DbgLog" from also matching "DbgLogTrace(", and rfind with position 0
        // tests the start of the string alone.
        for (const std::string& d : table.demangled)
            EXPECT_NE(d.rfind(std::string(name) + "(", 0), 0u) << d << " is exported";
    }
    // A result of 0 means that the symbol starts in the platform namespace; a mention of
    // platform:: further along, as in a parameter type, is not counted.
    for (const std::string& d : table.demangled)
        EXPECT_EQ(d.rfind("platform::", 0), std::string::npos) << d << " is exported";
}

// Loading the library with the trace log configured writes the attach line first
// after the banner, and unloading writes the detach line last.
TEST(Symbols, LoadAndUnloadRunTheEntryRoutine)
{
    const std::string dir = foundation_test::make_temp_dir();
    const std::string log = dir + "/trace.log";
    // Loading in a child keeps the changed environment and the library's state out of the test
    // process, and the log is complete once the child has ended.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Comes before the registry write and the load, so that both work on the temporary
        // directory.
        setenv("PELORIX_REGISTRY_DIR", dir.c_str(), 1);
        const std::string lib = PELORIX_SHARED_LIB;
        // The key ends in the library's file name: "/build/libx.so" gives
        // "SOFTWARE\\DebugZent\\libx.so". A path without a slash is used whole, since npos + 1
        // wraps to 0.
        const std::string key = "SOFTWARE\\DebugZent\\" + lib.substr(lib.find_last_of('/') + 1);
        // The values have to be stored before dlopen, because the entry routine runs during the
        // load and needs the log settings by then.
        bool ok = platform::registry_set_values(platform::Hive::Machine, key,
                                                {{"LogToFile", platform::registry_string(log)},
                                                 {"TRACE", platform::registry_dword(1)}});
        // RTLD_NOW resolves the functions up front, so a missing dependency fails here and not at
        // a later call. RTLD_LOCAL keeps the library's symbols from serving other modules.
        void* handle = ok ? dlopen(PELORIX_SHARED_LIB, RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (!handle) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            _exit(2);
        }
        auto level = reinterpret_cast<int32_t (*)(int32_t)>(dlsym(handle, "zent_SetLogLevel"));
        // Exit code 3 stands for a missing or misbehaving export and 2 for a failed set-up or
        // load; the parent's comparison with 0 prints whichever came back.
        if (!level || level(0) != 0)
            _exit(3);
        // The unload has to happen here, since _exit skips the library's termination code and the
        // detach line would not be written.
        dlclose(handle);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string text = foundation_test::read_file(log);
    const size_t banner_end = text.find("=====DbgInitialize()=====");
    ASSERT_NE(banner_end, std::string::npos) << text;
    // The blank line after the banner ends the header; adding 4 skips its two line ends and lands
    // on the first logged line.
    const size_t body = text.find("\r\n\r\n", banner_end) + 4;
    const size_t first_end = text.find("\r\n", body);
    // Searched for, not compared whole, because the line has text of its own before the " : ".
    EXPECT_NE(text.substr(body, first_end - body).find(" : pelorix qveEncoderDLL ProcessAttach"), std::string::npos) << text;
    const std::string last_line = " : pelorix qveEncoderDLL ProcessDetach\r\n";
    // Guards the subtraction below: the sizes are unsigned and would wrap if the log were shorter
    // than the line.
    ASSERT_GE(text.size(), last_line.size());
    // The expected text includes the line end, so anything logged after the detach line makes this
    // fail.
    EXPECT_EQ(text.substr(text.size() - last_line.size()), last_line) << text;
    foundation_test::remove_tree(dir);
}

}  // namespace
