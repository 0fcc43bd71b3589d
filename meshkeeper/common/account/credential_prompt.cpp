/*
 * Runs a separate program to ask for a user name and password and reads its answer from a pipe.
 * ask checks for a display, sets up the pipes, starts the program with posix_spawn, reads the
 * answer and only then waits for the exit status, which decides before the answer is parsed. The
 * raw answer sits in an answer_buffer that wipes itself when it goes out of scope. The pipe ends
 * are closed by hand, so a new return path has to close those still open.
 */
#include "account/credential_prompt.h"

#include "devedaz_utility/devedaz_utility.h"
#include "logging/logging.h"
#include "system/system_information.h"

#include <boost/filesystem/path.hpp>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace credential_prompt {

namespace {

// A user name and a password of at most a few hundred characters each.
constexpr std::size_t kMaxAnswer = 8192;
// The descriptors the prompt finds its answer pipe and the user name to fill in at.
constexpr int kAnswerFd = 3;
constexpr int kUserFd = 4;

std::string prompt_program()
{
    if (const char *chosen = std::getenv("VANTOR_CREDENTIAL_PROMPT"); chosen && *chosen)
        return chosen;
    const boost::filesystem::path self(zel::devedaz_utility::get_executable_path());
    return (self.parent_path() / "credentialprompt").string();
}

bool has_display()
{
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char *value = std::getenv(name); value && *value)
            return true;
    return false;
}

// The answer bytes wiped when they go.
struct answer_buffer
{
    // The extra byte lets read_answer tell an answer of exactly 8192 bytes from a longer one: the
    // read that brings size to 8193 makes it fail.
    char bytes[kMaxAnswer + 1] = {};
    std::size_t size = 0;
    ~answer_buffer() { zel::devedaz_utility::secure_zero_memory(bytes, sizeof bytes); }
};

// Reads until the prompt closes the pipe; false when it says more than fits.
bool read_answer(int fd, answer_buffer &answer)
{
    while (true) {
        // The remaining room is at least one byte here, because a size above kMaxAnswer has
        // already returned; a request for zero bytes would look like end of file.
        const ssize_t n = ::read(fd, answer.bytes + answer.size, sizeof answer.bytes - answer.size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        answer.size += static_cast<std::size_t>(n);
        if (answer.size > kMaxAnswer)
            return false;
    }
}

bool parse_answer(const answer_buffer &answer, proxy_credential_store::credential &out,
                  bool &remember)
{
    const char *const begin = answer.bytes;
    const char *const end = answer.bytes + answer.size;
    const char *user_end = std::find(begin, end, '\0');
    if (user_end == end)
        return false;
    const char *password_end = std::find(user_end + 1, end, '\0');
    // Exactly the zero byte and the flag must remain. For "bob", 0, "pw", 0, '1' the answer is 8
    // bytes, user_end is at 3, password_end at 6, and 8 - 6 = 2.
    if (password_end == end || end - password_end != 2 ||
        (password_end[1] != '0' && password_end[1] != '1'))
        return false;
    // The outputs are touched only once the whole layout has been checked.
    out.user.assign(begin, user_end);
    out.password.reserve(static_cast<std::size_t>(password_end - user_end));
    out.password.assign(user_end + 1, password_end);
    remember = password_end[1] == '1';
    return true;
}

} // namespace

bool ask(const std::string &caption, const std::string &message, const std::string &user,
         proxy_credential_store::credential &answer, bool &remember)
{
    static logging::logger_type log = logging::make_logger("credential_prompt");
    if (!has_display()) {
        MK_LOG(log, logging::error) << "No display to ask for proxy credentials on";
        return false;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return false;
    // The user name to fill in, written whole before the prompt starts: it
    // fits in the pipe's buffer.
    int user_fds[2] = {-1, -1};
    if (!user.empty() &&
        (user.size() > kMaxAnswer || ::pipe2(user_fds, O_CLOEXEC) != 0 ||
         ::write(user_fds[1], user.data(), user.size()) != static_cast<ssize_t>(user.size()))) {
        for (const int fd : {pipe_fds[0], pipe_fds[1], user_fds[0], user_fds[1]})
            if (fd >= 0)
                ::close(fd);
        return false;
    }
    // The parent's write end must go, or the prompt would never see the end of the user name.
    if (user_fds[1] >= 0)
        ::close(user_fds[1]);
    const std::string program = prompt_program();
    std::vector<std::string> args = {program,
                                     "--caption",
                                     caption,
                                     "--message",
                                     message,
                                     "--answer-fd",
                                     std::to_string(kAnswerFd)};
    if (user_fds[0] >= 0)
        args.insert(args.end(), {"--user-fd", std::to_string(kUserFd)});
    // The pointers lead into args, so args must not change from here until posix_spawn has
    // returned.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // The child gets the answer pipe's write end as descriptor 3, the user
    // name's read end as 4, and nothing else.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], kAnswerFd);
    if (user_fds[0] >= 0)
        posix_spawn_file_actions_adddup2(&actions, user_fds[0], kUserFd);
    // Closes from 5 up when a user name is passed and from 4 up otherwise; descriptors 0 to 2 stay
    // inherited.
    posix_spawn_file_actions_addclosefrom_np(&actions,
                                             (user_fds[0] >= 0 ? kUserFd : kAnswerFd) + 1);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (user_fds[0] >= 0)
        ::close(user_fds[0]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        MK_LOG(log, logging::error)
            << "Unable to start the credential prompt " << program << ". Error: " << spawned;
        return false;
    }
    // End of file comes only when no write end is open, hence the parent's copy is closed before
    // this. Waiting for the exit first could hang with a prompt blocked on a full pipe.
    answer_buffer bytes;
    const bool complete = read_answer(pipe_fds[0], bytes);
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool confirmed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A cancelled prompt ends here without a log line, whatever it wrote.
    if (!confirmed)
        return false;
    if (!complete || !parse_answer(bytes, answer, remember)) {
        MK_LOG(log, logging::error) << "The credential prompt gave a malformed answer";
        return false;
    }
    return true;
}

} // namespace credential_prompt
