// The launch agent's parts: its registry file and the triggers it reads and
// starts.
#include "LaunchAgentRegistry.h"
#include "Trigger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sstream>

using usbdevmgr::LaunchAgentRegistry;
using usbdevmgr::Trigger;

namespace {

std::string makeFolder()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/launchagent.XXXXXX";
    EXPECT_NE(::mkdtemp(&pattern[0]), nullptr);
    return pattern;
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t modeOf(const std::string &path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class LaunchAgentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::setlocale(LC_CTYPE, "C.UTF-8");
        m_folder = makeFolder();
    }

    std::string userFile() const { return m_folder + "/user/Vantor/usbdevmgr/launch-agent"; }
    std::string machineFile() const { return m_folder + "/machine/usbdevmgr/launch-agent"; }

    std::string m_folder;
};

} // namespace

// Values in, found again without regard to case, out again; what no value
// holds is not found; the file is the user's alone.
TEST_F(LaunchAgentTest, ValuesRoundTrip)
{
    LaunchAgentRegistry registry(userFile(), machineFile());
    const auto user = LaunchAgentRegistry::CurrentUser;
    const std::string path = "\\opt\\Vantor Ärger\\com.zel.vantortessel.lua";
    EXPECT_FALSE(registry.hasValueWithData(user, "Add", path));
    EXPECT_EQ(registry.removeValueWithData(user, "Add", path), LaunchAgentRegistry::kNotFound);

    EXPECT_EQ(registry.writeValue(user, "Add", path, path), 0);
    EXPECT_TRUE(
        registry.hasValueWithData(user, "Add", "\\OPT\\VANTOR äRGER\\COM.ZEL.VANTORTESSEL.LUA"));
    EXPECT_TRUE(registry.hasValueWithData(user, "add", path));
    EXPECT_FALSE(registry.hasValueWithData(user, "Remove", path));
    EXPECT_FALSE(registry.hasValueWithData(LaunchAgentRegistry::LocalMachine, "Add", path));
    EXPECT_EQ(modeOf(userFile()), 0600u);
    EXPECT_EQ(modeOf(m_folder + "/user/Vantor/usbdevmgr"), 0700u);

    // A second value of the same name replaces the first.
    EXPECT_EQ(registry.writeValue(user, "Add", path, "/other"), 0);
    EXPECT_FALSE(registry.hasValueWithData(user, "Add", path));
    EXPECT_EQ(registry.removeValueWithData(user, "ADD", "/OTHER"), 0);
    EXPECT_FALSE(registry.hasValueWithData(user, "Add", "/other"));
}

// Any path survives the file: separators of the file's own format included.
TEST_F(LaunchAgentTest, PathsWithTheFormatsSeparators)
{
    LaunchAgentRegistry registry(userFile(), machineFile());
    const std::string odd = "/a\tb\nc\rd%0Ae%25f";
    ASSERT_EQ(registry.writeValue(LaunchAgentRegistry::CurrentUser, "Add", odd, odd), 0);
    EXPECT_EQ(registry.triggers(), std::vector<std::string>{odd});
    const std::string text = readFile(userFile());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2); // the header and the value
}

// Values out of bounds are refused; a line that is no value is left out
// and the others are read.
TEST_F(LaunchAgentTest, BoundsAndBadLines)
{
    LaunchAgentRegistry registry(userFile(), machineFile());
    const auto user = LaunchAgentRegistry::CurrentUser;
    EXPECT_EQ(registry.writeValue(user, "Add", "n", std::string(12001, 'x')), EINVAL);
    EXPECT_EQ(registry.writeValue(user, "Add", std::string(6001, 'x'), "d"), EINVAL);
    EXPECT_EQ(registry.writeValue(user, "", "n", "d"), EINVAL);

    ASSERT_EQ(registry.writeValue(user, "Add", "/good", "/good"), 0);
    writeFile(userFile(), readFile(userFile()) + "no tabs here\nAdd\t/x\t/bad%ZZ\nAdd\t/b\t/b\n");
    EXPECT_EQ(registry.triggers(), (std::vector<std::string>{"/good", "/b"}));
}

// What runs on an arrival: "Add" less "Remove", machine-wide first, each
// path once; a root that cannot be written says why.
TEST_F(LaunchAgentTest, TriggersOfBothRoots)
{
    LaunchAgentRegistry registry(userFile(), machineFile());
    const auto user = LaunchAgentRegistry::CurrentUser;
    const auto machine = LaunchAgentRegistry::LocalMachine;
    ASSERT_EQ(registry.writeValue(user, "Add", "/u/one", "/u/one"), 0);
    ASSERT_EQ(registry.writeValue(user, "Add", "/shared", "/shared"), 0);
    ASSERT_EQ(registry.writeValue(user, "Add", "/u/dropped", "/u/dropped"), 0);
    ASSERT_EQ(registry.writeValue(user, "Remove", "/u/dropped", "/U/DROPPED"), 0);
    ASSERT_EQ(registry.writeValue(machine, "Add", "/SHARED", "/SHARED"), 0);
    ASSERT_EQ(registry.writeValue(machine, "Remove", "/u/one", "/u/one"), 0);
    EXPECT_EQ(registry.triggers(), (std::vector<std::string>{"/SHARED", "/u/one"}));

    LaunchAgentRegistry readOnly(userFile(), "/proc/no-such-folder/launch-agent");
    EXPECT_NE(readOnly.writeValue(machine, "Add", "/x", "/x"), 0);
    EXPECT_EQ(readOnly.triggers(), (std::vector<std::string>{"/u/one", "/shared"}));
}

// Trigger files: what is understood and what is refused.
TEST_F(LaunchAgentTest, TriggerFiles)
{
    struct Case
    {
        const char *text;
        std::vector<std::string> arguments; // after the program
        bool ok;
    };
    const Case cases[] = {
        {"program = \"tessel\"\narguments = { \"--launchagent\" }\n", {"--launchagent"}, true},
        {"-- a comment\n\n  program=\"tessel\" -- the program\narguments = {}\n", {}, true},
        {"program = \"tessel\"\narguments = { \"a b\", \"q\\\"x\\\\\", }\n",
         {"a b", "q\"x\\"},
         true},
        {"program = \"tessel\"\n", {}, true},
        {"arguments = { \"x\" }\n", {}, false},
        {"program = \"../tessel\"\n", {}, false},
        {"program = \"\"\n", {}, false},
        {"program = \"tessel\"\nos.execute(\"rm -rf /\")\n", {}, false},
        {"program = \"tessel\nargument = 1\n", {}, false},
        {"program = \"te\\nssel\"\n", {}, false},
        {"program = \"tessel\" extra\n", {}, false},
        {"program = \"tessel\"\narguments = { \"a\" \"b\" }\n", {}, false},
        {"program = \"tessel\"\narguments = { \"a\"\n", {}, false},
    };
    const std::string trigger = m_folder + "/com.zel.vantortessel.lua";
    for (const Case &c : cases) {
        writeFile(trigger, c.text);
        Trigger read;
        std::string error;
        EXPECT_EQ(Trigger::read(trigger, read, error), c.ok) << c.text << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        std::vector<std::string> command{m_folder + "/tessel"};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(read.command, command) << c.text;
    }

    // The registry's form of the path, with backslashes; relative or missing
    // files are refused.
    writeFile(trigger, "program = \"tessel\"\n");
    std::string agentForm = trigger;
    std::replace(agentForm.begin(), agentForm.end(), '/', '\\');
    Trigger read;
    std::string error;
    ASSERT_TRUE(Trigger::read(agentForm, read, error)) << error;
    EXPECT_EQ(read.command.front(), m_folder + "/tessel");
    EXPECT_FALSE(Trigger::read("com.zel.vantortessel.lua", read, error));
    EXPECT_FALSE(Trigger::read(m_folder + "/missing.lua", read, error));
}

// A started program gets its argument vector, /dev/null as input and no
// descriptor of ours beyond the standard three.
TEST_F(LaunchAgentTest, StartedProgramGetsOnlyWhatItIsGiven)
{
    const int leaked = ::open("/dev/zero", O_RDONLY); // inheritable on purpose
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::dup2(leaked, 100), 100);
    const std::string out = m_folder + "/out";
    const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int savedOut = ::dup(STDOUT_FILENO);
    ASSERT_EQ(::dup2(file, STDOUT_FILENO), STDOUT_FILENO);

    std::string error;
    const pid_t pid =
        usbdevmgr::startProgram({"/bin/readlink", "/proc/self/fd/0", "/proc/self/fd/100"}, error);

    ::dup2(savedOut, STDOUT_FILENO);
    ::close(savedOut);
    ::close(file);
    ::close(100);
    ::close(leaked);
    ASSERT_GT(pid, 0) << error;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(readFile(out), "/dev/null\n");

    EXPECT_EQ(usbdevmgr::startProgram({m_folder + "/no-such-program"}, error), -1);
    EXPECT_FALSE(error.empty());
}
