// The remote-access server kept to its shared folders: links leading out of a
// read-write folder (Landlock, or the folder left unserved without it), COPY
// and MOVE across folders, the modes of what the server writes, and WebDAV
// clients (Debian's cadaver and the litmus suite) against a read-write folder.
// Runs in the network namespace of the remote-access server tests' main.
#include "base/Wait.h"
#include "remote_access/landlock.h"
#include "remote_access_server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

// Drives a running server from outside and judges it twice: by the status of each answer and by
// the files left on disk. SetUp lays out a folder that no share covers, serve() starts the service
// with two phones enabled, and request() or a real client started by run_program() then talks to
// nginx. snapshot() turns a folder into a map, so one comparison catches a planted, changed or
// missing file. Two tests set up the service partly or wholly by themselves, as they need its
// folder or its Landlock switch before startup.
extern char **environ;

namespace {

using namespace remote_access_testing;

// Runs a program in folder with its standard input from the file "input"
// there and its output (and errors) into "output", with HOME at folder and the
// extra environment entries; its exit status, -1 when it did not end in time.
int run_program(std::vector<std::string> args, const std::string &folder,
                std::vector<std::string> environment = {})
{
    // The pointers lead into args, which is taken by value: the strings are writable, as the spawn
    // call's signature asks, and live until the call is over.
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    // folder must end in "/", as "input" and "output" are joined straight onto it. The loop below
    // leaves out the inherited HOME, so the child doesn't see two of them.
    environment.push_back("HOME=" + folder);
    for (char **entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "HOME=", 5) != 0)
            environment.push_back(*entry);
    }
    // Gathered only once environment has stopped growing: a later push_back could move the strings
    // and leave these pointers dangling.
    std::vector<char *> envp;
    for (auto &entry : environment)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    const std::string input = folder + "input", output = folder + "output";
    // The spawn opens this file for reading without O_CREAT, so a program that needs no input
    // still needs an empty file here.
    if (!fs::exists(input))
        du::write_file(input, "");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Comes after the open of descriptor 1, so that errors go to the same open file and share its
    // offset; the two streams then don't overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // Looks the program up in PATH. The return value is itself the error number, with 0 for
    // success, and pid counts only in that case.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    // WNOHANG lets the wait be polled against the 300 seconds. Past them the child is killed and
    // then reaped by a blocking wait, so no zombie stays behind.
    if (!testsupport::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 300s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    // An end by a signal also gives -1, so a crash can't pass for exit status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything beneath folder: relative path -> content ("/" for a folder, "->"
// and the target for a link).
std::map<std::string, std::string> snapshot(const std::string &folder)
{
    std::map<std::string, std::string> tree;
    // The iterator doesn't descend into linked folders by default, so a link that leads out of
    // folder adds one entry and not the tree behind it.
    for (fs::recursive_directory_iterator entry(folder), end; entry != end; ++entry) {
        const std::string name = entry->path().lexically_relative(folder).string();
        // Taken without following links: a followed status would show a link as the file or folder
        // it leads to, and the "->" case would never be met.
        const auto status = entry->symlink_status();
        if (fs::is_symlink(status))
            tree[name] = "-> " + fs::read_symlink(entry->path()).string();
        else if (fs::is_directory(status))
            tree[name] = "/";
        else
            tree[name] = du::read_file(entry->path());
    }
    return tree;
}

// Adds to the server fixture a folder outside the shares with known contents, a way to serve with
// a local client allowed, and URLs for programs that connect from this namespace.
class remote_access_confinement : public remote_access_server
{
protected:
    void SetUp() override
    {
        remote_access_server::SetUp();
        // Lies beside the users folder, which is why a link in users' "Songs" can reach it as
        // "../../outside".
        outside = fresh_folder("outside");
        fs::create_directories(outside + "inner");
        du::write_file(outside + "private.txt", "private");
        du::write_file(outside + "inner/deep.txt", "deep");
        du::write_file(users + "Notes/mine.txt", "mine");
    }

    // Serves the folders to a phone at fd00::2, and to one at the server's own
    // address, from which programs of this namespace connect.
    void serve(const std::string &folders)
    {
        const auto a = add_phone("a1", phone_a, 1);
        const auto local = add_phone("l1", workstation_address, 2);
        // The phones are added before the service is made and enabled before it starts; the
        // configuration comes after startup, and serving() is polled because nginx isn't up as
        // soon as the configuration is accepted.
        make_service();
        a->enable_workstation_service(uid, true);
        local->enable_workstation_service(uid, true);
        service->startup();
        ASSERT_TRUE(service->apply_configuration(folders));
        ASSERT_TRUE(testsupport::waitUntil([&] { return serving(); })) << log.text();
    }
    void serve() { serve(shares); }

    std::string url(const std::string &path)
    {
        // An IPv6 address needs brackets in a URL, or its colons would run into the port's. port()
        // is asked at each call, so call this once the server is up.
        return "http://[" + std::string(workstation_address) + "]:" + std::to_string(port()) + path;
    }

    std::string outside;
};

TEST_F(remote_access_confinement, links_leading_out_of_a_share_lead_nowhere)
{
    // Without Landlock a folder with such links isn't served at all, which is a test of its own
    // below.
    if (landlock::abi_version() == 0)
        GTEST_SKIP() << "the kernel offers no Landlock";
    // outside ends in "/", so parent_path() only drops that slash: "/x/outside/" becomes
    // "/x/outside", and the link leads to the folder itself.
    fs::create_symlink(fs::path(outside).parent_path(), users + "Notes/out");
    fs::create_symlink(outside + "private.txt", users + "Notes/letter.txt");
    // Taken before the server starts; the same map is compared after the raw requests and again
    // after cadaver.
    const auto before = snapshot(outside);
    serve();

    // Through the folder link and the file link: every request is refused
    // (403, 404, 409 or 500, as nginx maps the kernel's refusal).
    struct
    {
        const char *method;
        const char *target;
        // Sent as they stand, so each header must bring its own line end; the last row carries two
        // headers.
        const char *headers;
    } through[] = {
        {"PUT", "/Work/Notes/out/planted.txt", ""},
        {"PUT", "/Work/Notes/out/private.txt", ""},
        {"MKCOL", "/Work/Notes/out/made/", ""},
        {"DELETE", "/Work/Notes/out/private.txt", ""},
        {"DELETE", "/Work/Notes/out/inner/", ""},
        {"COPY", "/Work/Notes/out/private.txt", "Destination: /Work/Notes/copied.txt\r\n"},
        {"COPY", "/Work/Notes/mine.txt", "Destination: /Work/Notes/out/copied.txt\r\n"},
        {"COPY", "/Work/Notes/out/inner/", "Destination: /Work/Notes/inner/\r\n"},
        {"MOVE", "/Work/Notes/out/private.txt", "Destination: /Work/Notes/moved.txt\r\n"},
        {"MOVE", "/Work/Notes/mine.txt", "Destination: /Work/Notes/out/moved.txt\r\n"},
        {"PROPFIND", "/Work/Notes/out/", "Depth: 1\r\n"},
        {"PROPFIND", "/Work/Notes/out/inner/", "Depth: 0\r\n"},
        {"GET", "/Work/Notes/out/private.txt", ""},
        {"GET", "/Work/Notes/letter.txt", ""},
        {"PROPFIND", "/Work/Notes/letter.txt", "Depth: 0\r\n"},
        {"DELETE", "/Work/Notes/letter.txt", ""},
        {"MOVE", "/Work/Notes/letter.txt", "Destination: /Work/Notes/moved.txt\r\n"},
        {"COPY", "/Work/Notes/letter.txt", "Destination: /Work/Notes/copied.txt\r\n"},
        {"COPY", "/Work/Notes/mine.txt", "Destination: /Work/Notes/letter.txt\r\nOverwrite: F\r\n"},
    };
    // The rows share one tree that isn't put back between them. That works because each must be
    // refused and so leaves the links and mine.txt in place for the next.
    for (const auto &c : through) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.headers);
        const std::string body = std::string(c.method) == "PUT" ? "planted" : "";
        const answer got = request(phone_a, c.method, c.target, body, c.headers);
        EXPECT_GE(got.status, 400) << got.body;
        // A refusal must not leak either. "private" is both the content of private.txt and the
        // start of its name, so one search covers the two; "deep.txt" would show that the inner
        // folder was listed.
        EXPECT_EQ(std::string::npos, got.body.find("deep.txt"));
        EXPECT_EQ(std::string::npos, got.body.find("private"));
    }
    // The share's own listing names the links, never what lies behind them.
    const answer listing = request(phone_a, "PROPFIND", "/Work/Notes/", "", "Depth: 1\r\n");
    EXPECT_EQ(207, listing.status);
    // An entry that must be there: without it an empty listing would pass the checks for hidden
    // names below.
    EXPECT_NE(std::string::npos, listing.body.find("/Work/Notes/mine.txt"));
    for (const char *hidden : {"private.txt", "inner", "deep.txt"})
        EXPECT_EQ(std::string::npos, listing.body.find(hidden)) << hidden;
    // A PUT onto the file link replaces the link, an entry of the share, and
    // never touches its target.
    EXPECT_EQ(204, request(phone_a, "PUT", "/Work/Notes/letter.txt", "new letter").status);
    EXPECT_EQ("new letter", du::read_file(users + "Notes/letter.txt"));
    EXPECT_FALSE(fs::is_symlink(users + "Notes/letter.txt"));

    // The proof for the table and the PUT alike: a request that was refused but had still written
    // or deleted something behind a link would show here.
    EXPECT_EQ(before, snapshot(outside));
    EXPECT_EQ("mine", du::read_file(users + "Notes/mine.txt"));
    for (const char *name : {"copied.txt", "moved.txt", "inner"})
        EXPECT_FALSE(fs::exists(users + "Notes/" + name)) << name;

    // Without the links, the same share works for a WebDAV client.
    fs::remove(users + "Notes/out");
    const std::string work = fresh_folder("cadaver");
    du::write_file(work + "upload.txt", "sent by cadaver");
    // cadaver reads its commands from standard input, one on each line. The upload is renamed on
    // the server and fetched under a third name, so back.txt has the right text only if put, move
    // and get all worked.
    du::write_file(work + "input", "put upload.txt one.txt\nmove one.txt two.txt\n"
                                   "get two.txt back.txt\nrm mine.txt\nquit\n");
    EXPECT_EQ(0, run_program({"cadaver", url("/Work/Notes/")}, work));
    const std::string said = du::read_file(work + "output");
    // The output is searched as well as the exit status checked, so that a command that failed
    // within a finished session is noticed.
    EXPECT_EQ(std::string::npos, said.find("failed")) << said;
    EXPECT_EQ("sent by cadaver", du::read_file(work + "back.txt")) << said;
    EXPECT_EQ("sent by cadaver", du::read_file(users + "Notes/two.txt"));
    EXPECT_FALSE(fs::exists(users + "Notes/one.txt"));
    EXPECT_FALSE(fs::exists(users + "Notes/mine.txt"));
    EXPECT_EQ(before, snapshot(outside));
}

TEST_F(remote_access_confinement, copy_and_move_stay_in_their_share)
{
    du::write_file(users + "Notes/a.txt", "a");
    // The space in the name lets the cases below write the same destination raw, as "%20" and with
    // an encoded letter. The folder isn't shared yet when serve() runs.
    fs::create_directories(users + "My Drafts");
    du::write_file(users + "My Drafts/d.txt", "d");
    serve();
    // The master process before the change, to tell a fresh start from a reload, which would keep
    // it.
    const std::uint32_t first = master();

    // A new read-write folder: nginx starts anew in a confinement that holds it
    // (without Landlock it reloads).
    ASSERT_TRUE(service->apply_configuration(
        configuration("<Category name=\"Work\"><Folder path=\"" + users +
                      "Notes\" readWriteAccess=\"true\"/><Folder path=\"" + users +
                      "My Drafts\" readWriteAccess=\"true\"/></Category>")));
    // Polled, as the change takes effect some time after apply_configuration() returns and the new
    // folder can't be reached until then.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return request(phone_a, "GET", "/Work/My%20Drafts/d.txt").status == 200;
    })) << log.text();
    if (landlock::abi_version() > 0) {
        EXPECT_NE(first, master());
        EXPECT_NE(std::string::npos,
                  log.text().find("The served folders changed: nginx starts anew"));
    }
    // Needed by the MOVE into "sub" below. The trailing slash is required: nginx makes a
    // collection only from a target that ends in one.
    EXPECT_EQ(201, request(phone_a, "MKCOL", "/Work/Notes/sub/").status);

    const std::string here = "http://zeldav"; // the Host the requests name
    struct
    {
        const char *method;
        const char *source;
        // Empty means that no Destination header is sent at all, not one with an empty value.
        std::string destination;
        int status;
    } cases[] = {
        // To another share: refused before the module maps it into this one.
        {"COPY", "/Work/Notes/a.txt", "/Work/My%20Drafts/c.txt", 403},
        {"MOVE", "/Work/Notes/a.txt", "/Work/My Drafts/c.txt", 403},
        {"COPY", "/Work/Notes/a.txt", "/Music/Songs/c.txt", 403},
        {"COPY", "/Work/Notes/a.txt", here + "/Music/Songs/c.txt", 403},
        {"MOVE", "/Work/My%20Drafts/d.txt", "/Work/Notes/d.txt", 403},
        {"COPY", "/Work/Notes/a.txt", "/Work/Notes2/c.txt", 403},
        {"COPY", "/Work/Notes/a.txt", "//Work/Notes/c.txt", 403},
        {"COPY", "/Work/Notes/a.txt", "/Work/Notes/../My%20Drafts/c.txt", 400},
        {"COPY", "/Work/Notes/a.txt", "", 403},
        // Inside the share, as a path or a URL, encoded or not.
        {"COPY", "/Work/Notes/a.txt", "/Work/Notes/b.txt", 204},
        {"MOVE", "/Work/Notes/b.txt", here + "/Work/Notes/sub/b.txt", 204},
        {"COPY", "/Work/My%20Drafts/d.txt", "/Work/My%20Drafts/e.txt", 204},
        {"COPY", "/Work/My%20Drafts/d.txt", "/Work/My Drafts/f.txt", 204},
        {"MOVE", "/Work/My%20Drafts/f.txt", "/Work/%4Dy%20Drafts/g.txt", 204},
    };
    // The order of the rows counts. a.txt is copied to b.txt, which the next row moves to
    // sub/b.txt; d.txt is copied to f.txt, which the last row moves to g.txt, "%4D" being "M".
    // "/Work/Notes2" begins with the text of "/Work/Notes" but is another folder, so comparing
    // prefixes without the slash after them would let it through.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.source + " -> " + c.destination);
        const std::string headers =
            c.destination.empty() ? std::string() : "Destination: " + c.destination + "\r\n";
        EXPECT_EQ(c.status, request(phone_a, c.method, c.source, "", headers).status);
    }
    // The whole folder is compared, so a stray c.txt fails the test too. b.txt is gone and its
    // content, "a", is in sub/b.txt.
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"a.txt", "a"}, {"mine.txt", "mine"}, {"sub", "/"}, {"sub/b.txt", "a"}}),
              snapshot(users + "Notes"));
    // d.txt is still here because its MOVE to the other share was refused; f.txt isn't, as it
    // became g.txt.
    EXPECT_EQ((std::map<std::string, std::string>{{"d.txt", "d"}, {"e.txt", "d"}, {"g.txt", "d"}}),
              snapshot(users + "My Drafts"));
    EXPECT_EQ((std::map<std::string, std::string>{{"song.txt", "la la"}}),
              snapshot(users + "Songs"));
}

TEST_F(remote_access_confinement, the_server_leaves_private_files_only)
{
    // Under 022 a file created with the customary 0666 ends up 0644, so the 0600 expected below
    // can't come from a strict umask of whoever runs the tests. The mask belongs to the whole
    // process and is put back once the service is gone.
    const mode_t umask_before = ::umask(022);
    // Made here so that service_folder() can be asked before anything starts; serve() calls
    // make_service() again.
    make_service();
    // Files of an earlier run, made with the usual umask.
    const std::string folder = service->service_folder();
    const std::string logs = du::get_log_folder(1) + "/";
    fs::create_directories(folder + "conf");
    fs::create_directories(logs + "history");
    // Files that exist already keep their mode when they are merely opened and rewritten, so stale
    // ones test more than a fresh start would. Two of them are set to 0644 outright, whatever mode
    // write_file gives.
    du::write_file(folder + "conf/nginx.conf", "stale");
    du::write_file(logs + "nginx.log", "old log\n");
    du::write_file(logs + "history/nginx_20200101_00000.log", "older log\n");
    ::chmod((folder + "conf/nginx.conf").c_str(), 0644);
    ::chmod((logs + "nginx.log").c_str(), 0644);

    serve();
    // An upload of some size and a request for a missing file give the server work to do before
    // its files are looked at.
    EXPECT_EQ(201, request(phone_a, "PUT", "/Work/Notes/up.txt", std::string(100000, 'u')).status);
    EXPECT_EQ(404, request(phone_a, "GET", "/Work/Notes/none.txt").status);
    service->shutdown();
    // Shutdown doesn't finish within the call. The walk below must wait for it, or files could
    // come and go under the iterators.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !service->is_running(); }));
    drop_service();
    ::umask(umask_before);

    // Every file and folder of the service and every nginx log: path and mode.
    std::ostringstream modes, wrong;
    std::size_t files = 0;
    // Checks one path: 0700 for a folder, 0600 for anything else. Each mode goes into modes, which
    // serves the messages and the checks for names, and a bad one into wrong as well. Links are
    // passed over, as their own mode means nothing on Linux.
    const auto look = [&](const fs::path &path) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            return;
        // Keeps the setuid, setgid and sticky bits, so a folder at 02700 counts as wrong.
        const mode_t mode = st.st_mode & 07777;
        modes << std::oct << mode << " " << path.string() << "\n";
        if (mode != (S_ISDIR(st.st_mode) ? 0700u : 0600u))
            wrong << std::oct << mode << " " << path.string() << "\n";
        // Adds one for a regular file and nothing for a folder.
        files += S_ISREG(st.st_mode);
    };
    // folder ends in "/", so the first parent_path() drops the slash and the second goes up one
    // level: "/r/a/" becomes "/r/a", then "/r".
    const fs::path remote_access = fs::path(folder).parent_path().parent_path();
    // The iterator yields what is beneath the folder but not the folder itself.
    look(remote_access);
    for (fs::recursive_directory_iterator entry(remote_access), end; entry != end; ++entry)
        look(entry->path());
    look(logs);
    look(logs + "history");
    // In the log folders only names that begin with "nginx" are judged. The listing isn't
    // recursive, hence the two folders.
    for (const std::string &in : {logs, logs + "history/"}) {
        for (fs::directory_iterator entry(in), end; entry != end; ++entry) {
            if (entry->path().filename().string().compare(0, 5, "nginx") == 0)
                look(entry->path());
        }
    }
    EXPECT_EQ("", wrong.str()) << modes.str();
    // A file that was never written can't have a wrong mode, so the files that matter are also
    // looked for by name.
    for (const char *file : {"conf/nginx.conf", "conf/nginx.conf.xml", "conf/nginx_temp.conf",
                             "conf/folder_config.xml", "nginx_conf.xml", "ServerSettings.xml"})
        EXPECT_NE(std::string::npos, modes.str().find(folder + file)) << file;
    EXPECT_NE(std::string::npos, modes.str().find(logs + "nginx.log")) << modes.str();
    EXPECT_NE(std::string::npos, modes.str().find(folder + "temp/client_body")) << modes.str();
    // Guards against a walk that found next to nothing and so had nothing to object to.
    EXPECT_GE(files, 8u);
}

TEST_F(remote_access_confinement, without_landlock_a_share_with_a_link_leading_out_is_not_served)
{
    fs::create_symlink(fs::path(outside).parent_path(), users + "Notes/out");
    add_phone("a1", phone_a, 1)->enable_workstation_service(uid, true);
    // The switch must be set between make_service() and startup(), which is why serve() isn't used
    // here.
    make_service()->landlock = false;
    service->startup();
    ASSERT_TRUE(service->apply_configuration(shares));
    ASSERT_TRUE(testsupport::waitUntil([&] { return serving(); })) << log.text();
    EXPECT_NE(std::string::npos, log.text().find("Refused to serve shared folder \"" + users +
                                                 "Notes\": the kernel offers no Landlock"))
        << log.text();
    // mine.txt is an ordinary file, yet it's gone too: the link costs the share as a whole. The
    // song further down shows that other folders aren't affected.
    EXPECT_EQ(404, request(phone_a, "GET", "/Work/Notes/mine.txt").status);
    EXPECT_EQ(403, request(phone_a, "PUT", "/Work/Notes/out/planted.txt", "x").status);
    EXPECT_EQ(200, request(phone_a, "GET", "/Music/Songs/song.txt").status);

    // A link made later is found when nginx starts again (here after it died).
    fs::create_symlink("../../outside/private.txt", users + "Songs/away.txt");
    const std::uint32_t group = master();
    // Emptied before the kill, so that the waits and searches below find only what the restart
    // logs.
    log.clear();
    ASSERT_EQ(0, ::kill(static_cast<pid_t>(group), SIGKILL));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return log.text().find("Restart nginx in 15 seconds") != std::string::npos;
    })) << log.text();
    // Moves the service's own clock, so the test doesn't sit through the delay. It must follow the
    // log line above: only then is the restart waiting.
    service_clock::advance(15s);
    // Asks for a file of another folder, as Songs is expected to be gone. Its 200 proves that
    // nginx is back, so the 404 below comes from the dropped share and not from a server still
    // down.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return request(phone_a, "GET", "/Music/Hidden/h.txt").status == 200;
    })) << log.text();
    EXPECT_NE(std::string::npos, log.text().find("now holds a link that leads out of it"));
    EXPECT_EQ(404, request(phone_a, "GET", "/Music/Songs/song.txt").status);
    EXPECT_TRUE(fs::exists(outside + "private.txt"));
    EXPECT_FALSE(fs::exists(outside + "planted.txt"));
}

// litmus's lines that did not pass, as "<suite> <number>. <test>: <result>"
// (WARNING, FAIL or SKIPPED, with litmus's reason).
std::vector<std::string> litmus_findings(const std::string &output)
{
    std::vector<std::string> found;
    std::string suite, text = output;
    // A carriage return lets a program rewrite its line on a terminal; turned into line ends, the
    // pieces can be read one by one.
    std::replace(text.begin(), text.end(), '\r', '\n');
    std::istringstream lines(text);
    std::string line, current; // the test of the last numbered line
    while (std::getline(lines, line)) {
        // The prefix is 12 characters long, and the suite's name runs from there to the closing
        // quote: "-> running `basic'" gives "basic".
        if (line.compare(0, 12, "-> running `") == 0) {
            suite = line.substr(12, line.find('\'') - 12);
            continue;
        }
        std::istringstream words(line);
        std::string number, name;
        words >> number;
        // A test's line begins with a number and a dot. " 2. options...... FAIL (x)" gives "2."
        // and "options......", which is cut at its first dot, so current is "basic 2. options" and
        // the finding "basic 2. options: FAIL (x)".
        if (!number.empty() && std::isdigit(static_cast<unsigned char>(number[0])) &&
            number.back() == '.') {
            words >> name;
            current = suite + " " + number + " " + name.substr(0, name.find('.'));
        }
        // A line without a number belongs to the test before it, so one test can have several
        // findings, as "copymove 9. move" does below. Result words ahead of the first test are
        // ignored.
        for (const char *result : {"WARNING: ", "FAIL ", "SKIPPED"}) {
            const auto at = line.find(result);
            if (at != std::string::npos && !current.empty())
                found.push_back(current + ": " + line.substr(at));
        }
    }
    return found;
}

TEST_F(remote_access_confinement, litmus_passes_but_for_the_dav_modules_known_failures)
{
    serve();
    const std::string work = fresh_folder("litmus");
    // With --keep-going a failed test doesn't end the run, and status 0 is expected despite the
    // failures listed below; the findings are judged from the output. TESTS picks the suites.
    const int status = run_program({"litmus", "--keep-going", url("/Work/Notes/")}, work,
                                   {"TESTS=basic copymove props"});
    const std::string output = du::read_file(work + "output");
    ASSERT_EQ(0, status) << output;

    // What nginx's WebDAV modules do not do: class 1 in OPTIONS' "DAV" header,
    // 201 for a resource COPY or MOVE made, overwriting a collection, 409 for a
    // missing parent, rejecting a bad namespace declaration, PROPPATCH (and
    // the property tests after it).
    std::vector<std::string> expected = {
        "basic 2. options: FAIL (server does not claim WebDAV compliance)",
        "basic 9. delete_fragment: WARNING: DELETE removed collection resource with Request-URI "
        "including fragment; unsafe",
        "copymove 3. copy_simple: WARNING: COPY to new resource should give 201 (RFC2518:S8.8.5)",
        "copymove 4. copy_overwrite: FAIL (COPY overwrites collection: 409 Conflict)",
        "copymove 5. copy_nodestcoll: WARNING: COPY to non-existant collection "
        "'/Work/Notes/litmus/nonesuch' gave '500 Internal Server Error' not 409 (RFC2518:S8.8.5)",
        "copymove 9. move: WARNING: MOVE to new resource didn't give 201",
        "copymove 9. move: FAIL (MOVE overwrites collection `/Work/Notes/litmus/movecoll/' to "
        "`/Work/Notes/litmus/movedest': 409 Conflict)",
        "copymove 10. move_coll: FAIL (MOVE collection `/Work/Notes/litmus/mvdest2/' over "
        "non-collection `/Work/Notes/litmus/mvnoncoll' with overwrite: 409 Conflict)",
        "props 3. propfind_invalid2: FAIL (PROPFIND with invalid namespace declaration in body "
        "(see FAQ) got 207 response not 400)",
        "props 6. propset: FAIL (PROPPATCH on `/Work/Notes/litmus/prop': 405 Not Allowed)",
    };
    // The property tests that need PROPPATCH.
    for (const char *skipped :
         {"7. propget", "9. propmove", "10. propget", "11. propdeletes", "12. propget",
          "13. propreplace", "14. propget", "15. propnullns", "16. propget", "17. prophighunicode",
          "18. propget", "19. propremoveset", "20. propget", "21. propsetremove", "22. propget",
          "23. propvalnspace"})
        expected.push_back(std::string("props ") + skipped + ": SKIPPED");
    // Must come after the skipped ones, in the order of the run. Tests 24 and 25 are expected to
    // pass and so aren't listed.
    expected.push_back(
        "props 26. propmanyns: FAIL (PROPPATCH on `/Work/Notes/litmus/prop': 405 Not Allowed)");
    // Follows from the failure before it: the property was never set, so there is no value to read
    // back.
    expected.push_back(
        "props 27. propget: FAIL (No value given for property {http://example.com/kappa}somename)");
    EXPECT_EQ(expected, litmus_findings(output)) << output;
}

} // namespace
