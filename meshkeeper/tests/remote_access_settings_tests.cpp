// The remote-access settings: configurations merged category by category,
// written back, kept in "ServerSettings.xml" and turned into the served folders.
#include "remote_access/workstation_remote_access_service_base.h"

#include "devedaz_utility/devedaz_utility.h"
#include "meshkeeper/log_capture.h"
#include "remote_access_fixture.h"
#include "test_folders.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace du = zel::devedaz_utility;

namespace {

// Wraps category elements in a RemoteAccess root with one SharedFolders element. The default
// version "1.0" is the one the service accepts, while "2.0" is used to provoke a refusal. The text
// goes in verbatim, so callers escape special characters themselves, as in "Music &amp; more".
std::string configuration(const std::string &categories, const std::string &version = "1.0")
{
    return "<RemoteAccess version=\"" + version + "\"><SharedFolders>" + categories +
           "</SharedFolders></RemoteAccess>";
}

} // namespace

class remote_access_settings : public ::testing::Test
{
protected:
    // Runs before each test. The log is cleared last, so tests that count lines start from an
    // empty log whatever the folder setup wrote.
    void SetUp() override
    {
        folder = fresh_folder("settings");
        // These four exist on disk because the service looks at the file system when it applies
        // and serves folders. "Unplugged" is absent on purpose. Names are appended without a
        // separator, so the folder string has to end in a slash.
        for (const char *name : {"Songs", "Live", "Camera", "Scans"})
            boost::filesystem::create_directories(folder + name);
        log.clear();
    }
    std::string path(const std::string &name) { return folder + name; }
    // Attributes are pasted directly after the path, so they must bring their own leading space.
    // Without them both flags read as false, which the summaries show as "ro" with no "hidden".
    std::string entry(const std::string &name, const std::string &attributes = "")
    {
        return "<Folder path=\"" + path(name) + "\"" + attributes + "/>";
    }

    std::string folder;
    // Expected lines start with a number and the channel name, as in "3
    // workstation_remote_access_service: ...", so a message on the wrong channel fails the
    // comparison too.
    log_capture log{log_capture::with_channel};
};

// One service goes through all steps in order, so each expected summary contains what earlier
// steps left behind. Inserting or moving a step changes the expectations of the ones after it.
TEST_F(remote_access_settings, configurations_merge_by_category)
{
    settings_service service(folder);
    const std::string music = "<Category name=\"Music\">" + entry("Songs") +
                              entry("Live", " readWriteAccess=\"TRUE\" hidden=\"1\"") +
                              "</Category>";
    struct
    {
        std::string text;
        bool accepted;
        // Each folder is shown as path, ro or rw, then "hidden" if set. An entry without a path
        // leaves two spaces, as in "Live ro  ro". Categories appear in name order, not order of
        // arrival: the unnamed one comes in last yet prints first, as ": Songs ro".
        std::string configured; // with folder paths written relative to the test folder
        // A fragment that must occur somewhere in the step's log. Empty means that the log is not
        // checked for this step.
        std::string line;
    } steps[] = {
        {configuration(music), true, "Music: Songs ro Live rw hidden | ",
         "3 workstation_remote_access_service: Adding new remote access category configuration: "
         "Music"},
        // A later text naming only Photos leaves Music alone.
        {configuration("<Category name=\"Photos\">" + entry("Camera", " hidden=\"yes\"") +
                       "</Category>"),
         true, "Music: Songs ro Live rw hidden | Photos: Camera ro | ", ""},
        // Rejected texts change nothing.
        {configuration("<Category name=\"Music\"/>", "2.0"), false,
         "Music: Songs ro Live rw hidden | Photos: Camera ro | ",
         "1 workstation_remote_access_service: Failed to read remote access config xml. "
         "Unsupported version: 2.0"},
        {"<Remote version=\"1.0\"/>", false,
         "Music: Songs ro Live rw hidden | Photos: Camera ro | ",
         "1 workstation_remote_access_service: Failed to read remote access config xml. Invalid "
         "root element: Remote"},
        {"<RemoteAccess>", false, "Music: Songs ro Live rw hidden | Photos: Camera ro | ",
         "1 workstation_remote_access_service: Failed to parse remote access config xml"},
        {"<RemoteAccess/>", false, "Music: Songs ro Live rw hidden | Photos: Camera ro | ",
         "Unsupported version: <null>"},
        // Naming a category without folders empties it; it stays until written out.
        {configuration("<Category name=\"Music\"/>"), true, "Music: | Photos: Camera ro | ",
         "3 workstation_remote_access_service: Clearing remote access category: Music"},
        // Two elements of one category give one list in document order; flag values.
        {configuration("<Category name=\"Scans\">" + entry("Scans", " readWriteAccess=\"1\"") +
                       "</Category><Other/><Category name=\"Scans\">" +
                       entry("Songs", " readWriteAccess=\"true\"") + "</Category>"),
         true, "Music: | Photos: Camera ro | Scans: Scans rw Songs rw | ", ""},
        // Every "SharedFolders" element counts; "yes" and "" are false; no path stays.
        {"<RemoteAccess version=\"1.0\"><SharedFolders><Category name=\"Scans\">" + entry("Scans") +
             "</Category></SharedFolders><SharedFolders><Category name=\"Scans\">" +
             entry("Live", " readWriteAccess=\"yes\" hidden=\"\"") + "<Folder/>" +
             "</Category></SharedFolders></RemoteAccess>",
         true, "Music: | Photos: Camera ro | Scans: Scans ro Live ro  ro | ", ""},
        // A folder missing now stays configured (an unplugged drive).
        {configuration("<Category name=\"Photos\">" + entry("Camera") + entry("Unplugged") +
                       "</Category><Category>" + entry("Songs") + "</Category>"),
         true,
         ": Songs ro | Music: | Photos: Camera ro Unplugged ro | Scans: Scans ro Live ro  ro | ",
         "1 global: Failed to find shared folder: " + path("Unplugged")},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.text);
        // Keeps a line logged by an earlier step from satisfying this one. It also means that
        // after the loop the log holds just the lines of the last step.
        log.clear();
        EXPECT_EQ(step.accepted, service.apply_remote_access_config(step.text));
        std::string configured = service.configured();
        // Cuts out each occurrence of the test folder so the expectations don't depend on where it
        // lies. The search restarts after each cut and ends because the string gets shorter; this
        // needs a folder string that is not empty.
        for (std::size_t at; (at = configured.find(folder)) != std::string::npos;)
            configured.erase(at, folder.size());
        EXPECT_EQ(step.configured, configured);
        if (!step.line.empty()) {
            EXPECT_NE(std::string::npos, log.text().find(step.line)) << log.text();
        }
    }
    // Still the log of the last step, whose second category has no name attribute. The error is
    // logged although the text is accepted and the category is stored under an empty name.
    EXPECT_NE(std::string::npos, log.text().find("1 global: Failed to get category name from xml"));

    // Written out: empty categories left out, flags as words, paths as configured.
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<RemoteAccess version=\"1.0\"><SharedFolders>"
              "<Category name=\"\"><Folder path=\"" +
                  path("Songs") +
                  "\" readWriteAccess=\"false\" hidden=\"false\"/></Category>"
                  "<Category name=\"Photos\"><Folder path=\"" +
                  path("Camera") +
                  "\" readWriteAccess=\"false\" hidden=\"false\"/><Folder path=\"" +
                  path("Unplugged") +
                  "\" readWriteAccess=\"false\" hidden=\"false\"/></Category>"
                  "<Category name=\"Scans\"><Folder path=\"" +
                  path("Scans") + "\" readWriteAccess=\"false\" hidden=\"false\"/><Folder path=\"" +
                  path("Live") +
                  "\" readWriteAccess=\"false\" hidden=\"false\"/><Folder path=\"\" "
                  "readWriteAccess=\"false\" hidden=\"false\"/></Category>"
                  "</SharedFolders></RemoteAccess>\n",
              service.serialized());

    // Served: named categories only, folders that exist now.
    std::vector<std::string> paths{"kept"};
    // The call appends to the vector, so "kept" stays in front. Songs is left out because its
    // category has no name, Unplugged because it does not exist yet, and the entry with the empty
    // path is dropped as well.
    service.get_shared_folder_paths(paths);
    EXPECT_EQ((std::vector<std::string>{"kept", path("Camera"), path("Scans"), path("Live")}),
              paths);
    // Creating the folder is enough: no configuration is applied again, so existence has to be
    // checked at each call and not remembered from the time of applying.
    boost::filesystem::create_directories(path("Unplugged"));
    // Needed because the call adds to what the vector already holds.
    paths.clear();
    service.get_shared_folder_paths(paths);
    EXPECT_EQ(
        (std::vector<std::string>{path("Camera"), path("Unplugged"), path("Scans"), path("Live")}),
        paths);
}

TEST_F(remote_access_settings, served_folders)
{
    settings_service service(folder);
    // Songs is listed twice, read-only under ".private" and writable under "Music", so the flags
    // of the served entry tell which category it came from. Scans exists, so treating the
    // backslashes as separators would resolve the last path to a real folder and give a third
    // result.
    ASSERT_TRUE(service.apply_remote_access_config(configuration(
        "<Category name=\".private\">" + entry("Songs") + "</Category>" +
        "<Category name=\"Music\">" + entry("Songs", " readWriteAccess=\"true\"") +
        entry("Live", " hidden=\"true\"") + "</Category>" + "<Category name=\"Pics\\Old\">" +
        "<Folder path=\"" + folder + "Camera\\..\\Scans\"/>" + "</Category>")));
    std::vector<served_folder> served;
    service.get_served_folders(served);
    ASSERT_EQ(2u, served.size()); // a backslash is part of a name here: no such folder
    EXPECT_EQ("Music", served[0].category);
    EXPECT_EQ(path("Songs"), served[0].path);
    EXPECT_TRUE(served[0].read_write_access);
    EXPECT_FALSE(served[0].hidden);
    EXPECT_EQ(path("Live"), served[1].path);
    EXPECT_FALSE(served[1].read_write_access);
    EXPECT_TRUE(served[1].hidden);
    // The dot category is kept and written out, just not served.
    EXPECT_NE(std::string::npos, service.serialized().find("<Category name=\".private\">"));
}

TEST_F(remote_access_settings, failure_part_way_changes_nothing)
{
    settings_service service(folder);
    ASSERT_TRUE(service.apply_remote_access_config(
        configuration("<Category name=\"Music\">" + entry("Songs") + "</Category>")));
    // Taken after a first accepted text, so the comparison at the end covers an existing Music
    // category as well as the absence of a new one.
    const std::string before = service.configured();
    // A path the system cannot even look at (a name too long) fails the whole text.
    const std::string unreadable = folder + std::string(300, 'x') + "/y";
    // The valid category "A" comes before the failing one, so merging while still parsing would
    // leave it behind. A name of 300 characters exceeds the usual limit of 255 bytes, which makes
    // the lookup itself fail; a path that is merely missing would be kept, as Unplugged is above.
    EXPECT_FALSE(service.apply_remote_access_config(configuration(
        "<Category name=\"A\">" + entry("Camera") + "</Category><Category name=\"Music\">" +
        "<Folder path=\"" + unreadable + "\"/></Category>")));
    EXPECT_NE(std::string::npos,
              log.text().find("1 workstation_remote_access_service: Exception caught while parsing "
                              "remote access config xml"));
    EXPECT_EQ(before, service.configured());
}

TEST_F(remote_access_settings, settings_file)
{
    settings_service service(folder);
    bool auto_startup = true;
    std::string text = "untouched";
    // No settings file exists yet. Loading fails and must leave both output arguments as the
    // caller set them.
    EXPECT_FALSE(service.load_settings(auto_startup, text));
    EXPECT_TRUE(auto_startup);
    EXPECT_EQ("untouched", text);
    // The missing file is logged with 4, while a file with an unsupported version is logged with 1
    // further down.
    EXPECT_NE(std::string::npos,
              log.text().find("4 workstation_remote_access_service: Failed to read settings xml. "
                              "Invalid root element"));

    // The ampersand tests two layers of escaping. It is escaped once in the configuration text,
    // and that whole text is escaped again inside ConfigData. Loading has to undo exactly one
    // layer for the text to equal what was stored.
    ASSERT_TRUE(service.apply_remote_access_config(
        configuration("<Category name=\"Music &amp; more\">" +
                      entry("Songs", " readWriteAccess=\"true\"") + "</Category>")));
    const std::string stored = service.serialized();
    ASSERT_TRUE(service.save_settings(true, stored));
    const std::string file = du::read_file(service.settings_file_path());
    EXPECT_EQ(0u, file.find("<?xml version=\"1.0\"?>\n<RemoteAccess version=\"1.0\">\n"
                            "  <AutoStartup>1</AutoStartup>\n  <ConfigData>&lt;?xml"))
        << file;
    // Reset first, so that a true value afterwards can only come from the file.
    auto_startup = false;
    ASSERT_TRUE(service.load_settings(auto_startup, text));
    EXPECT_TRUE(auto_startup);
    EXPECT_EQ(stored, text);

    // The stored text configures a new service the same way.
    settings_service restarted(folder);
    ASSERT_TRUE(restarted.apply_remote_access_config(text));
    EXPECT_EQ(service.configured(), restarted.configured());
    EXPECT_EQ(stored, restarted.serialized());

    // An absent ConfigData leaves the caller's text at "kept", whereas an empty one sets it to "".
    // For AutoStartup, "yes" and an empty element read as false. Refused files change neither
    // output.
    struct
    {
        std::string file;
        bool loaded;
        bool auto_startup;
        std::string text;
    } cases[] = {
        {"<RemoteAccess version=\"1.0\"><AutoStartup>True</AutoStartup></RemoteAccess>", true, true,
         "kept"},
        {"<RemoteAccess version=\"1.0\"><AutoStartup>yes</AutoStartup><ConfigData/></RemoteAccess>",
         true, false, ""},
        {"<RemoteAccess version=\"1.0\"><AutoStartup/><ConfigData>x</ConfigData></RemoteAccess>",
         true, false, "x"},
        {"<RemoteAccess version=\"1.1\"><AutoStartup>1</AutoStartup></RemoteAccess>", false, true,
         "kept"},
        {"<Other version=\"1.0\"/>", false, true, "kept"},
        {"not xml", false, true, "kept"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(du::write_file(service.settings_file_path(), c.file));
        // Starting from true shows two things: a refused file leaves the flag alone, and a loaded
        // "yes" or empty value really sets it to false.
        bool flag = true;
        std::string out = "kept";
        EXPECT_EQ(c.loaded, service.load_settings(flag, out));
        EXPECT_EQ(c.auto_startup, flag);
        EXPECT_EQ(c.text, out);
    }
    // The log is not cleared between the cases, so the line from the version 1.1 case is still
    // there.
    EXPECT_NE(std::string::npos,
              log.text().find("1 workstation_remote_access_service: Failed to read settings xml. "
                              "Unsupported version: 1.1"));

    // A settings file that cannot be written is reported.
    settings_service nowhere(folder + "missing/");
    // The "missing/" folder is never created, so the file cannot be opened for writing.
    EXPECT_FALSE(nowhere.save_settings(false, ""));
    EXPECT_NE(std::string::npos,
              log.text().find("1 workstation_remote_access_service: Failed to save remote access "
                              "setting file: " +
                              folder + "missing/ServerSettings.xml"));
}

TEST_F(remote_access_settings, firewall_log_sink)
{
    // The ul suffix matters: %lx reads an unsigned long from the variable arguments, and the plain
    // constant would be an unsigned int.
    workstation_remote_access_service_base::firewall_logging("CoInitializeEx failed: 0x%08lx",
                                                             0x80010106ul);
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // during the call.
    workstation_remote_access_service_base::firewall_logging("%s", std::string(5000, 'y').c_str());
    const auto lines = log.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("3 global: [workstation_remote_access_service::logging] CoInitializeEx failed: "
              "0x80010106",
              lines[0]);
    // The message is cut to 2047 characters. The prefix, skipped by searching for "] ", does not
    // count towards that limit.
    EXPECT_EQ(std::string(2047, 'y'), lines[1].substr(lines[1].find("] ") + 2));
}
