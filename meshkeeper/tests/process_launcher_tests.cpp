/*
 * Runs real programs, mostly small shell scripts, through the launcher and checks which callbacks
 * arrive, in what order and with what text. The callbacks of a watch come from its own thread and
 * are recorded under a lock; a test waits for the "ended" event and then examines a copy of the
 * record. Each test declares its client before the launcher, so the launcher is destroyed first
 * and its destructor can still report to a living client. Several tests need sh on the path, and
 * two need TMPDIR.
 */
#include "process/process_launcher.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// One recorded callback. The code means something only for "ended", and the text only for "output"
// and "error".
struct event
{
    std::string kind; // started, output, error, ended
    std::string text;
    std::uint32_t code = 0;
    ProcessLauncher *launcher = nullptr;
};

// Records callbacks from the watch's thread while the test's thread reads them, so the events and
// the count are touched only with the mutex held.
class recording_client : public ProcessLauncherClient
{
public:
    void OnStarted(ProcessLauncher *l) override { add({"started", "", 0, l}); }
    void OnEnded(ProcessLauncher *l, std::uint32_t code) override { add({"ended", "", code, l}); }
    void OnOutput(ProcessLauncher *l, const char *text) override { add({"output", text, 0, l}); }
    void OnError(ProcessLauncher *l, const char *text) override { add({"error", text, 0, l}); }

    // Waits until count "ended" events arrived.
    bool wait_ended(int count = 1)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition looks at a running count, so an event that came before the call is not
        // missed. After 20 seconds without enough events the result is false, and a hanging child
        // fails the test instead of blocking it.
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ended_ >= count; });
    }
    // Returns a copy, so a test can go through it without the lock while more events arrive.
    std::vector<event> events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Joins the pieces, because the output may be cut at any point. It takes no lock itself:
    // events() does, and a std::mutex must not be locked twice by one thread.
    std::string output()
    {
        std::string all;
        for (const auto &e : events())
            if (e.kind == "output")
                all += e.text;
        return all;
    }

private:
    void add(const event &e)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
        // Counted under the same lock as the event is stored, so whoever sees the count also finds
        // the event.
        if (e.kind == "ended")
            ++ended_;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<event> events_;
    int ended_ = 0;
};

} // namespace

TEST(ProcessLauncher, MissingProgram)
{
    recording_client client;
    ProcessLauncher launcher(&client);
    // Cleared first, so the ENOENT below must come from Launch, which has to keep errno intact
    // through its error callback. The 2 in the recorded text is the same value on Linux.
    errno = 0;
    EXPECT_FALSE(launcher.Launch("/nonexistent/program", {}, "", -1));
    EXPECT_EQ(ENOENT, errno);
    const auto events = client.events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("error", events[0].kind);
    EXPECT_EQ("Redirect console error: 2\r\n", events[0].text);
    launcher.StopRedirectThread(-1); // nothing to stop
    EXPECT_EQ(1u, client.events().size());
}

TEST(ProcessLauncher, ExitCodeAndOutput)
{
    recording_client client;
    ProcessLauncher launcher(&client);
    ASSERT_TRUE(launcher.Launch("sh", {"-c", "echo hello; echo oops >&2; exit 3"}, "", -1));
    ASSERT_TRUE(client.wait_ended());
    const auto events = client.events();
    // At least three: "started", one or more pieces of output and "ended". The two echoes may
    // arrive together or apart, so the text is compared only after joining; standard error comes
    // through the same callback, in the order written.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ("started", events.front().kind);
    EXPECT_EQ("ended", events.back().kind);
    EXPECT_EQ(3u, events.back().code);
    EXPECT_EQ(&launcher, events.back().launcher);
    EXPECT_EQ("hello\noops\n", client.output());
}

TEST(ProcessLauncher, LongOutputArrivesInPieces)
{
    recording_client client;
    ProcessLauncher launcher(&client);
    ASSERT_TRUE(launcher.Launch("sh", {"-c", "head -c 1000 /dev/zero | tr '\\000' x"}, "", -1));
    ASSERT_TRUE(client.wait_ended());
    int pieces = 0;
    for (const auto &e : client.events()) {
        if (e.kind == "output") {
            ++pieces;
            EXPECT_LE(e.text.size(), 255u);
        }
    }
    // With at most 255 characters in a piece, 1000 need at least four, as three hold only 765.
    EXPECT_GE(pieces, 4);
    EXPECT_EQ(std::string(1000, 'x'), client.output());
}

TEST(ProcessLauncher, ArgumentsReachTheProgramUntouched)
{
    recording_client client;
    ProcessLauncher launcher(&client);
    // Symbolic links are resolved first, so that the path pwd prints can be compared as text.
    const std::string folder = fs::canonical(std::getenv("TMPDIR")).string();
    // The "sh" after the script becomes $0, and the other five become "$@". printf repeats its
    // format for each, so the brackets show where every argument starts and ends; an extra shell
    // in between would have expanded $HOME and `id` or split "a b".
    ASSERT_TRUE(launcher.Launch(
        "/bin/sh",
        {"-c", "pwd; printf '[%s]' \"$@\"", "sh", "a b", "$HOME", "; rm -rf x", "`id`", "\"q\""},
        folder, -1));
    ASSERT_TRUE(client.wait_ended());
    EXPECT_EQ(folder + "\n[a b][$HOME][; rm -rf x][`id`][\"q\"]", client.output());
}

TEST(ProcessLauncher, SecondLaunchEndsTheFirstWatchOnly)
{
    recording_client client;
    ProcessLauncher launcher(&client);
    const std::string marker = std::string(std::getenv("TMPDIR")) + "/first-child-alive";
    // A mark from an earlier run would make the last check pass without the child.
    fs::remove(marker);
    // The first child waits for its input to close, then leaves a mark.
    ASSERT_TRUE(launcher.Launch("sh", {"-c", "read line; echo alive > '" + marker + "'"}, "", -1));
    // Launching again ends the first watch, which closes the first child's input. Its read then
    // returns and the script goes on to write the mark.
    ASSERT_TRUE(launcher.Launch("sh", {"-c", "exit 7"}, "", -1));
    ASSERT_TRUE(client.wait_ended(2));
    const auto events = client.events();
    std::vector<std::string> kinds;
    for (const auto &e : events)
        kinds.push_back(e.kind);
    // The first "ended" comes before the second "started", so the events of the two watches do not
    // mix.
    EXPECT_EQ((std::vector<std::string>{"started", "ended", "started", "ended"}), kinds);
    EXPECT_EQ(7u, events.back().code);
    // The first child was not killed: it goes on and writes its mark.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The first child is no longer watched, so no event tells when it is done; the file is polled
    // up to a deadline instead.
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(fs::exists(marker));
}

TEST(ProcessLauncher, StopEndsTheWatch)
{
    recording_client client;
    {
        ProcessLauncher launcher(&client);
        ASSERT_TRUE(launcher.Launch("sh", {"-c", "echo started; read line"}, "", -1));
        launcher.StopRedirectThread(7000);
        // Read without waiting: when StopRedirectThread returns, "ended" must already have been
        // delivered.
        const auto events = client.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ("ended", events.back().kind);
        ASSERT_TRUE(launcher.Launch("sh", {"-c", "read line"}, "", -1));
    } // the destructor stops the second watch
    // Checked outside the block, when the launcher is gone; the client outlives it and has both
    // events.
    EXPECT_TRUE(client.wait_ended(2));
}

namespace {

// Tries to stop and to relaunch its own watch from inside a callback.
class meddling_client : public recording_client
{
public:
    void OnOutput(ProcessLauncher *l, const char *text) override
    {
        l->StopRedirectThread(-1); // does nothing on the watch's own thread
        // Written without the lock, on the watch's thread. The test reads it only after
        // wait_ended, and the mutex taken for the later events puts this write before that read.
        relaunched = l->Launch("true", {}, "", -1);
        recording_client::OnOutput(l, text);
    }
    // Starts as true so that the false expected by the test proves both that the callback ran and
    // that the launch was refused.
    bool relaunched = true;
};

} // namespace

TEST(ProcessLauncher, CallbacksCannotStopTheirOwnWatch)
{
    meddling_client client;
    ProcessLauncher launcher(&client);
    ASSERT_TRUE(launcher.Launch("sh", {"-c", "echo once; exit 4"}, "", -1));
    ASSERT_TRUE(client.wait_ended());
    const auto events = client.events();
    EXPECT_FALSE(client.relaunched);
    EXPECT_EQ("ended", events.back().kind);
    EXPECT_EQ(4u, events.back().code);
    EXPECT_EQ("once\n", client.output());
}

// Covers the failing and the successful path, since both would otherwise report to the client.
TEST(ProcessLauncher, NullClientIsAllowed)
{
    ProcessLauncher launcher(nullptr);
    EXPECT_FALSE(launcher.Launch("/nonexistent/program", {}, "", -1));
    EXPECT_TRUE(launcher.Launch("true", {}, "", -1));
    launcher.StopRedirectThread(-1);
}
