// Real processes for the tests.
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "tests/support/loopback.h"

namespace {

int entriesin(const std::string& directory) {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator(directory),
                                          std::filesystem::directory_iterator()));
}

double nowseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

constexpr const char* kWindowsLoader = "wine";  // runs a Windows program on this system

}  // namespace

bool iswindowsprogram(const std::string& path) {
    const std::string suffix = ".exe";
    return path.size() > suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string programundertest(const char* variable, const char* built) {
    const char* chosen = getenv(variable);
    return chosen != nullptr && chosen[0] != '\0' ? chosen : built;
}

ChildProcess::ChildProcess(const std::string& path, const std::string& workdir,
                           const std::vector<std::pair<std::string, std::string>>& environment,
                           const std::vector<std::string>& arguments,
                           const std::vector<std::string>& removed, const std::string& stdoutpath) {
    std::vector<char*> argv;
    if (iswindowsprogram(path)) {
        argv.push_back(const_cast<char*>(kWindowsLoader));
    }
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    const bool named =
        std::any_of(environment.begin(), environment.end(),
                    [](const auto& variable) { return variable.first == "XDG_RUNTIME_DIR"; });
    if ((runtime == nullptr || *runtime == '\0') && !named) {
        runtimedir_ = std::make_unique<TempDir>();  // mkdtemp() makes it private, as it must be
    }
    int pipefds[2];
    if (pipe2(pipefds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2() failed");
    }
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork() failed");
    }
    if (pid_ == 0) {
        dup2(pipefds[1], STDERR_FILENO);
        if (stdoutpath.empty()) {
            dup2(pipefds[1], STDOUT_FILENO);
        } else {
            const int fd = open(stdoutpath.c_str(), O_WRONLY);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
                _exit(125);
            }
        }
        if (chdir(workdir.c_str()) != 0) {
            _exit(126);
        }
        if (runtimedir_ != nullptr) {
            setenv("XDG_RUNTIME_DIR", runtimedir_->path().c_str(), 1);
        }
        for (const auto& [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        for (const std::string& name : removed) {
            unsetenv(name.c_str());
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipefds[1]);
    outputfd_ = pipefds[0];
}

ChildProcess::~ChildProcess() {
    if (!ended_) {
        kill(pid_, SIGKILL);
        waitforexit(10);
    }
    if (outputfd_ >= 0) {
        close(outputfd_);
    }
}

bool ChildProcess::readsome(double seconds) {
    if (outputfd_ < 0) {
        return false;
    }
    pollfd wanted{outputfd_, POLLIN, 0};
    if (poll(&wanted, 1, static_cast<int>(seconds * 1000)) <= 0) {
        return true;
    }
    char chunk[4096];
    const ssize_t got = read(outputfd_, chunk, sizeof chunk);
    if (got <= 0) {
        close(outputfd_);
        outputfd_ = -1;
        return false;
    }
    // A CR at the end of the chunk waits for the next one, which may begin with its LF.
    const size_t from = rawoutput_.size() - (!rawoutput_.empty() && rawoutput_.back() == '\r');
    if (from < rawoutput_.size()) {
        output_.pop_back();
    }
    rawoutput_.append(chunk, static_cast<size_t>(got));
    for (size_t at = from; at < rawoutput_.size(); ++at) {
        if (rawoutput_[at] != '\r' || at + 1 >= rawoutput_.size() || rawoutput_[at + 1] != '\n') {
            output_ += rawoutput_[at];
        }
    }
    return true;
}

bool ChildProcess::waitforoutput(const std::string& text, double seconds, int count) {
    const double deadline = nowseconds() + seconds;
    while (countoccurrences(output_, text) < count) {
        const double left = deadline - nowseconds();
        if (left <= 0 || !readsome(left)) {
            return countoccurrences(output_, text) >= count;
        }
    }
    return true;
}

std::string ChildProcess::waitforline(const std::string& prefix, double seconds) {
    const double deadline = nowseconds() + seconds;
    for (;;) {
        for (size_t at = output_.find(prefix); at != std::string::npos;
             at = output_.find(prefix, at + 1)) {
            const size_t end = output_.find('\n', at);
            if ((at == 0 || output_[at - 1] == '\n') && end != std::string::npos) {
                return output_.substr(at, end - at);
            }
        }
        const double left = deadline - nowseconds();
        if (left <= 0 || !readsome(left)) {
            return "";
        }
    }
}

bool ChildProcess::waitforexit(double seconds) {
    const double deadline = nowseconds() + seconds;
    while (!ended_) {
        int waitstatus = 0;
        const pid_t done = waitpid(pid_, &waitstatus, WNOHANG);
        if (done == pid_) {
            ended_ = true;
            exited_ = WIFEXITED(waitstatus);
            status_ = exited_ ? WEXITSTATUS(waitstatus) : WTERMSIG(waitstatus);
            break;
        }
        const double left = deadline - nowseconds();
        if (left <= 0) {
            return false;
        }
        // Keep draining the output so that a chatty child never blocks on a full pipe.
        if (!readsome(left < 0.05 ? left : 0.05)) {
            usleep(10000);
        }
    }
    // Collect what the process printed before it ended, up to the end of the output.
    while (outputfd_ >= 0) {
        pollfd wanted{outputfd_, POLLIN, 0};
        if (poll(&wanted, 1, 200) <= 0 || !readsome(0)) {
            break;
        }
    }
    return true;
}

void ChildProcess::sendsignal(int signal) {
    if (!ended_) {
        kill(pid_, signal);
    }
}

int countoccurrences(const std::string& output, const std::string& text) {
    int count = 0;
    for (size_t at = output.find(text); at != std::string::npos;
         at = output.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

int openfilecount(pid_t pid) {
    return entriesin("/proc/" + std::to_string(pid) + "/fd");
}

int threadcount(pid_t pid) {
    return entriesin("/proc/" + std::to_string(pid) + "/task");
}

long residentkilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}
