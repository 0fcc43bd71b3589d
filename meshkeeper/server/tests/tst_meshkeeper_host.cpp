/*
 * Checks the program's start-up choices and its D-Bus activation file. The first test maps
 * argument lists to a run mode; the others write, read back and remove the service file in a fresh
 * folder under /tmp, and work out the per-user folder from the environment. Nothing is started and
 * no bus is contacted: the results are read from return values and the file system.
 */
#include "command_line.h"
#include "service_registration.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

using meshkeeper_program::parse_command_line;
using meshkeeper_program::run_mode;

// The rows also fix precedence: the first registration switch wins, an uninstall switch beats a
// registration one, and -uninstalluser beats -uninstallsystem even when it comes later.
// Registration switches must match a whole argument, in either case, after "-" or "/".
TEST(MeshkeeperCommandLine, ModesFromTheArguments)
{
    const struct
    {
        std::vector<std::string> arguments;
        run_mode mode;
    } cases[] = {
        {{}, run_mode::serve},
        {{"-Embedding"}, run_mode::serve},
        {{"/regserver"}, run_mode::register_server},
        {{"-RegServer"}, run_mode::register_server},
        {{"-RegServerPerUser"}, run_mode::register_server_per_user},
        {{"/UNREGSERVERPERUSER"}, run_mode::unregister_server_per_user},
        {{"-UnregServer", "-RegServer"}, run_mode::unregister_server},
        {{"RegServer"}, run_mode::serve},
        {{"-RegServerX"}, run_mode::serve},
        // The uninstall switches are substrings of the line, with their case.
        {{"x-uninstallsystem", "-uninstalluser"}, run_mode::uninstall_user},
        {{"-uninstallsystem"}, run_mode::uninstall_system},
        {{"-UNINSTALLUSER"}, run_mode::serve},
        {{"-uninstallsystem", "/RegServer"}, run_mode::uninstall_system},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(meshkeeper_program::join_command_line(c.arguments));
        EXPECT_EQ(parse_command_line(c.arguments), c.mode);
    }
}

TEST(MeshkeeperServiceFile, RegisterWritesTheActivationFileAndUnregisterRemovesIt)
{
    // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char folder_template[] = "/tmp/mkservice.XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    // Neither dbus-1 nor services exists yet, so register_service has to create both levels.
    const std::string folder = std::string(folder_template) + "/dbus-1/services";
    const std::string file = folder + "/com.vantor.Meshkeeper.service";

    ASSERT_EQ(meshkeeper_program::register_service(folder, "/opt/vantor/bin/meshkeeper"), 0);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "[D-BUS Service]\nName=com.vantor.Meshkeeper\nExec=/opt/vantor/bin/meshkeeper\n");

    EXPECT_EQ(meshkeeper_program::unregister_service(folder), 0);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    // Removing what is not there again succeeds.
    EXPECT_EQ(meshkeeper_program::unregister_service(folder), 0);
    EXPECT_EQ(system(("rm -rf " + std::string(folder_template)).c_str()), 0);
}

// Under Meshkeeper's own umask: the user's file is private, the machine-wide
// one (and the folders made for it) readable by every user's bus.
TEST(MeshkeeperServiceFile, OnlyTheMachineWideFileIsReadableByOthers)
{
    char folder_template[] = "/tmp/mkservice.XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    // With this mask a plainly created file loses all group and other bits (0644 becomes 0600), so
    // the every_user row passes only if the modes are set regardless of the umask.
    const mode_t umask_before = ::umask(077);
    const struct
    {
        meshkeeper_program::service_readers readers;
        const char *name;
        mode_t file, folder;
    } cases[] = {{meshkeeper_program::service_readers::the_user, "user", 0600, 0700},
                 {meshkeeper_program::service_readers::every_user, "system", 0644, 0755}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = std::string(folder_template) + "/" + c.name + "/services";
        ASSERT_EQ(meshkeeper_program::register_service(folder, "/opt/meshkeeper", c.readers), 0);
        struct stat file, made;
        ASSERT_EQ(::stat((folder + "/com.vantor.Meshkeeper.service").c_str(), &file), 0);
        ASSERT_EQ(::stat(folder.c_str(), &made), 0);
        // st_mode also carries the file type; the mask keeps the permission bits, so 0100644
        // compares as 0644.
        EXPECT_EQ(file.st_mode & 07777, c.file);
        EXPECT_EQ(made.st_mode & 07777, c.folder);
    }
    ::umask(umask_before);
    EXPECT_EQ(system(("rm -rf " + std::string(folder_template)).c_str()), 0);
}

TEST(MeshkeeperServiceFile, PerUserFolderFollowsXdgDataHome)
{
    setenv("XDG_DATA_HOME", "/data/user", 1);
    EXPECT_EQ(meshkeeper_program::user_service_folder(), "/data/user/dbus-1/services");
    // XDG_DATA_HOME takes precedence, so it must be gone before the fallback below HOME can show.
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(meshkeeper_program::user_service_folder(), "/home/u/.local/share/dbus-1/services");
}
