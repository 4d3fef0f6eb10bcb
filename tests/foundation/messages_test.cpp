/*
 * Sends messages through the two handlers, bsl_STDerrorhandler and default_log_function, and
 * checks where each one ends up: standard error, the trace log, a message box, a host callback or
 * a log file. The fixture makes these outputs observable by pointing the trace at a captured
 * debugger stream, answering message boxes from record_box and detaching the current encoder
 * context. Boxes and callback calls collect in globals that SetUp empties, so a test that runs
 * several rounds must clear them itself before counting. Tests of default_log_function install it
 * first and then choose its route through the context pointer and the context's fields.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/foundation_fixture.h"
#include "foundation/messages.h"
#include "pelorix/encoder.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/registry_store.h"

// default_log_function picks its route by this pointer, and null means the plain console. The
// fixture therefore saves it, sets it to null and puts it back in TearDown.
extern EncoderContext* current_encoder_context;

using foundation_test::DebugCapture;
using foundation_test::FdCapture;
using foundation_test::FoundationTest;

namespace {

struct BoxRecord {
    std::string text, title;
    platform::MessageBoxButtons buttons;
};
std::vector<BoxRecord> g_boxes;
// Returned for every box. SetUp resets it to OK, so a test that answers Cancel does not affect the
// next one.
platform::MessageBoxAnswer g_answer = platform::MB_ANSWER_OK;

platform::MessageBoxAnswer record_box(const char* text, const char* title, platform::MessageBoxButtons buttons)
{
    g_boxes.push_back({text, title, buttons});
    return g_answer;
}

struct CallbackRecord {
    int32_t level;
    std::string text, tag;
};
std::vector<CallbackRecord> g_calls;
int32_t record_callback(int32_t level, const char* text, const char* tag)
{
    // A std::string cannot be built from a null pointer, so a null tag is stored as visible text.
    // A test that sends a null tag can then tell whether the handler replaced it before the call.
    g_calls.push_back({level, text, tag ? tag : "(null)"});
    return 0;
}

// Trace log to the debugger so that the tests see what reaches it.
class Messages : public FoundationTest {
protected:
    void SetUp() override
    {
        FoundationTest::SetUp();
        std::string exe = platform::executable_path();
        // The key ends in the program's bare file name: "/bin/foo" gives "foo". Without a slash,
        // npos + 1 wraps to 0 and the whole string is used.
        const std::string key = "SOFTWARE\\DebugZent\\" + exe.substr(exe.find_last_of('/') + 1);
        ASSERT_TRUE(platform::registry_set_value(platform::Hive::Machine, key, "LogToFile",
                                                 platform::registry_string("Debugger")));
        ASSERT_TRUE(platform::registry_set_value(platform::Hive::Machine, key, "TRACE", platform::registry_dword(1)));
        // The capture exists before DbgInitialize runs, and whatever start-up wrote is then
        // cleared, so traced() begins with the test's own first message.
        debug_ = std::make_unique<DebugCapture>();
        DbgInitialize(nullptr);
        debug_->clear();
        g_boxes.clear();
        g_calls.clear();
        g_answer = platform::MB_ANSWER_OK;
        platform::set_message_box_responder(record_box);
        context_ = EncoderContext{};
        // Must follow the assignment above, which zeroes the whole structure and would wipe the
        // size again.
        context_.size = sizeof(EncoderContext);
        saved_context_ = current_encoder_context;
        current_encoder_context = nullptr;
    }
    void TearDown() override
    {
        current_encoder_context = saved_context_;
        platform::set_message_box_responder(nullptr);
        // Ends the capture while the base fixture is still set up, the reverse of the order in
        // SetUp.
        debug_.reset();
        FoundationTest::TearDown();
    }
    // Texts that reached the trace log, prefixes removed.
    std::vector<std::string> traced()
    {
        std::vector<std::string> out;
        const std::string text = debug_->text();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            std::string line = text.substr(start, end - start);
            out.push_back(line.substr(line.find(" : ") + 3));
            start = end + 2;
        }
        return out;
    }
    std::unique_ptr<DebugCapture> debug_;
    EncoderContext context_{};
    EncoderContext* saved_context_ = nullptr;
};

// Levels 3 to 5 share one name, so printed text cannot tell an error from a fatal message. Outside
// 0 to 5 the result is null, which a caller must check before printing.
TEST_F(Messages, LevelNames)
{
    const char* expected[] = {"info", "info2", "warning", "error", "error", "error"};
    for (int i = 0; i < 6; ++i)
        EXPECT_STREQ(message_level_name(i), expected[i]);
    EXPECT_EQ(message_level_name(6), nullptr);
    EXPECT_EQ(message_level_name(-1), nullptr);
}

TEST_F(Messages, InitialHandlerWritesTagLevelAndText)
{
    // Descriptor 2 is standard error. The printed line carries tag and level name, while the trace
    // log receives the message text alone.
    FdCapture out(2);
    msg_warning("qve_enc", "value %d of %s", 7, "x");
    msg_info("mem", "plain");
    msg_error("dct", "bad %s", "block");
    EXPECT_EQ(out.finish(), "qve_enc: warning: value 7 of x\nmem: info: plain\ndct: error: bad block\n");
    EXPECT_EQ(traced(), (std::vector<std::string>{"value 7 of x", "plain", "bad block"}));
    // Only the error asks, with OK and Cancel, titled with the tag.
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].title, "dct");
    EXPECT_EQ(g_boxes[0].text, "bad block");
    EXPECT_EQ(g_boxes[0].buttons, platform::MB_BUTTONS_OK_CANCEL);
}

// With this handler even a fatal message answered with Cancel returns to its caller. The second
// line still reads "error" because MSG_LEVEL_FATAL is 4, which has the same name as level 3.
TEST_F(Messages, CancelNeverEndsTheProcess)
{
    g_answer = platform::MB_ANSWER_CANCEL;
    FdCapture out(2);
    msg_error("qve", "first");
    msg_send("qve", MSG_LEVEL_FATAL, "second");
    EXPECT_EQ(out.finish(), "qve: error: first\nqve: error: second\n");
    EXPECT_EQ(g_boxes.size(), 2u);  // still running here
}

// The complaint about the level comes first and the message follows it, so a bad level on either
// side of the range loses no text.
TEST_F(Messages, UnknownLevelIsReportedAndShownAsError)
{
    FdCapture out(2);
    msg_send("tag", 9, "odd %d", 1);
    msg_send("tag", -1, "neg");
    EXPECT_EQ(out.finish(),
              "bsl_STDerrorhandler: don't understand <msglev>=9, guess it's fatal\ntag: error: odd 1\n"
              "bsl_STDerrorhandler: don't understand <msglev>=-1, guess it's fatal\ntag: error: neg\n");
}

TEST_F(Messages, Info2IsSilentAndPercentSignsSurvive)
{
    FdCapture out(2);
    msg_info2("qve_enc", "hidden %d", 1);
    // The argument holds percent signs of its own. If the finished text were used as a format
    // again, its %d and %s would read arguments that were not passed.
    msg_info("qve_enc", "%s", "file%d%s.yuv");
    EXPECT_EQ(out.finish(), "qve_enc: info: file%d%s.yuv\n");
    EXPECT_EQ(traced(), (std::vector<std::string>{"file%d%s.yuv"}));
    // Until this is raised, info2 reaches neither standard error nor the trace log, as the single
    // traced entry above shows.
    message_verbosity = 1;
    FdCapture out2(2);
    msg_info2("qve_enc", "shown");
    EXPECT_EQ(out2.finish(), "qve_enc: info2: shown\n");
}

// The same 2000 characters are cut to 251 by the first handler and to 1503 by the second. Both
// still add the newline, so a cut message does not run into the next one.
TEST_F(Messages, LongTextsAreCutToTheBuffer)
{
    const std::string long_text(2000, 'z');
    FdCapture out(2);
    msg_info("t", "%s", long_text.c_str());
    EXPECT_EQ(out.finish(), "t: info: " + std::string(251, 'z') + "\n");
    set_message_handler(default_log_function);
    FdCapture out2(2);
    msg_info("t", "%s", long_text.c_str());
    EXPECT_EQ(out2.finish(), std::string(1503, 'z') + "\n");
}

// Passing null does not leave the program without a handler: it reinstates bsl_STDerrorhandler and
// still returns the one it replaced.
TEST_F(Messages, SetHandlerReturnsThePrevious)
{
    EXPECT_EQ(set_message_handler(default_log_function), bsl_STDerrorhandler);
    EXPECT_EQ(get_message_handler(), default_log_function);
    EXPECT_EQ(set_message_handler(nullptr), default_log_function);
    EXPECT_EQ(get_message_handler(), bsl_STDerrorhandler);
}

TEST_F(Messages, EncoderHandlerConsoleCases)
{
    set_message_handler(default_log_function);
    // A callback takes the message whatever log_flags holds. Without one, 1 prints and both 0 and
    // -1 drop the text, so testing for nonzero, or for the lowest bit, would wrongly let -1
    // through.
    const struct {
        bool has_context;
        int32_t log_flags;
        bool callback;
        const char* expected_stderr;
        size_t calls;
    } cases[] = {
        {false, 0, false, "bare 1\n", 0},  // no context: console
        {true, 1, false, "bare 1\n", 0},   // logs to the console, no callback
        {true, 1, true, "", 1},            // the callback takes it
        {true, 0, true, "", 1},
        {true, 0, false, "", 0},           // dropped
        {true, -1, false, "", 0},
    };
    for (const auto& c : cases) {
        g_calls.clear();
        context_.log_flags = c.log_flags;
        context_.messageCallback = c.callback ? record_callback : nullptr;
        current_encoder_context = c.has_context ? &context_ : nullptr;
        FdCapture out(2);
        msg_warning("qve_enc", "bare %d", 1);
        EXPECT_EQ(out.finish(), c.expected_stderr) << c.has_context << c.log_flags << c.callback;
        EXPECT_EQ(g_calls.size(), c.calls);
        // The boxes are not cleared between rounds, so this covers all the cases run so far.
        EXPECT_TRUE(g_boxes.empty());
    }
}

// The callback receives text that is already formatted and the level number unchanged, 3 and 4
// here. A null tag arrives as "qve_enc", so a host need not handle null for it.
TEST_F(Messages, CallbackGetsFinishedTextAndEncoderTagForNull)
{
    set_message_handler(default_log_function);
    context_.messageCallback = record_callback;
    current_encoder_context = &context_;
    msg_error(nullptr, "n=%d", 5);
    msg_send("bitstream", MSG_LEVEL_FATAL, "fatal %s", "x");  // a host callback raises nothing
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].level, 3);
    EXPECT_EQ(g_calls[0].text, "n=5");
    EXPECT_EQ(g_calls[0].tag, "qve_enc");
    EXPECT_EQ(g_calls[1].level, 4);
    EXPECT_EQ(g_calls[1].tag, "bitstream");
}

// With log_flags at 0 this callback sends info to the trace log only, while warnings and errors
// are also printed, without a level name. Setting the flag to 1 lets info through as well.
TEST_F(Messages, DefaultCallbackByLevel)
{
    set_message_handler(default_log_function);
    context_.messageCallback = default_message_callback;
    context_.log_flags = 0;
    current_encoder_context = &context_;
    FdCapture out(2);
    msg_info("qve_enc", "info only traced");
    msg_warning("qve_enc", "warned");
    msg_error("qve_enc", "failed");
    EXPECT_EQ(out.finish(), "qve_enc: warned\nqve_enc: failed\n");
    EXPECT_EQ(traced(), (std::vector<std::string>{"info only traced", "warned", "failed"}));
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].buttons, platform::MB_BUTTONS_OK);
    EXPECT_EQ(g_boxes[0].title, "qve_enc");

    context_.log_flags = 1;
    FdCapture out2(2);
    msg_info("qve_enc", "info logged");
    EXPECT_EQ(out2.finish(), "qve_enc: info logged\n");
}

// Level 3 returns normally, while 4 and 5 throw the int 1 after the text is printed and the box
// answered. The answer makes no difference, which is why the whole sequence runs once for each
// button.
TEST_F(Messages, FatalLevelsRaiseOneWhicheverButton)
{
    for (auto answer : {platform::MB_ANSWER_OK, platform::MB_ANSWER_CANCEL}) {
        g_answer = answer;
        // Without this the second round would count six boxes instead of three.
        g_boxes.clear();
        FdCapture out(2);
        EXPECT_NO_THROW(default_message_callback(3, "three", "t"));
        try {
            default_message_callback(4, "four", "t");
            // Reached only when the call returns, so a missing throw is reported rather than
            // passing unnoticed.
            ADD_FAILURE() << "level 4 did not raise";
        } catch (int e) {
            EXPECT_EQ(e, 1);
        }
        try {
            default_message_callback(5, "five", "t");
            ADD_FAILURE() << "level 5 did not raise";
        } catch (int e) {
            EXPECT_EQ(e, 1);
        }
        EXPECT_EQ(out.finish(), "t: three\nt: four\nt: five\n");
        ASSERT_EQ(g_boxes.size(), 3u);
        // Boxes are stored in call order: index 0 belongs to level 3, index 1 to level 4 and index
        // 2 to level 5.
        EXPECT_EQ(g_boxes[1].buttons, platform::MB_BUTTONS_OK);
        EXPECT_EQ(g_boxes[2].buttons, platform::MB_BUTTONS_OK_CANCEL);
    }
    // Through the encoder's handler the exception reaches the caller of the message.
    set_message_handler(default_log_function);
    context_.messageCallback = default_message_callback;
    current_encoder_context = &context_;
    FdCapture out(2);
    EXPECT_THROW(msg_send("qve_enc", MSG_LEVEL_FATAL, "stop"), int);
}

TEST_F(Messages, MessageLogOpensAtTheFirstMessageAfterItsNameIsSet)
{
    set_message_handler(default_log_function);
    context_.messageCallback = default_message_callback;
    current_encoder_context = &context_;
    const std::string log = path("messages.log");
    // Old contents let the final comparison prove that opening the log truncates the file instead
    // of appending to it.
    foundation_test::write_file(log, "old\n");
    FdCapture out(2);
    msg_warning("a", "before");
    // The context keeps only a pointer to these characters, so the string has to outlive the
    // messages sent below.
    std::string name = log;
    context_.log_file_name = name.data();
    msg_warning("a", "after %d", 1);
    std::string other = path("other.log");
    context_.log_file_name = other.data();  // a log is open: later names are ignored
    msg_warning("a", "later");
    // Only the message sent before the name was set is here. Once the log is open, the text goes
    // to the file instead of standard error.
    EXPECT_EQ(out.finish(), "a: before\n");
    EXPECT_EQ(foundation_test::read_file(log), "a: after 1\na: later\n");
    EXPECT_FALSE(platform::is_regular_file(other));
}

// The parent directories do not exist, so the open fails. The message must then appear on standard
// error rather than be lost.
TEST_F(Messages, UnopenableMessageLogFallsBackToStandardError)
{
    set_message_handler(default_log_function);
    context_.messageCallback = default_message_callback;
    std::string name = path("no/such/dir/log");
    context_.log_file_name = name.data();
    current_encoder_context = &context_;
    FdCapture out(2);
    msg_warning("a", "still shown");
    EXPECT_EQ(out.finish(), "a: still shown\n");
}

TEST_F(Messages, DefaultCallbackStartsTheTraceLog)
{
    // SetUp has already started the trace log. Undoing that first means only the callback can
    // account for the initialized state checked at the end.
    DbgResetForTesting();
    EXPECT_FALSE(DbgIsInitialized());
    FdCapture out(2);
    default_message_callback(2, "w", "t");
    EXPECT_TRUE(DbgIsInitialized());
}

}  // namespace
