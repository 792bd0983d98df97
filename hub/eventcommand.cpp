// The event command: a program of the user's run at every event's start and end, without a
// shell, with the event in its environment; one at a time, in the events' order.
#include "hub/eventcommand.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// Turns each motion event into a Run on the caller's thread and hands it to one worker thread
// through a bounded queue. The worker takes one Run at a time, spawns the program, waits for its
// end or signals its process group, and reaps it before taking the next. The queue and the
// stopping flag share one mutex, the counters are atomics, and an eventfd wakes the worker while a
// program is running. start() checks the program before the thread exists; the destructor stops
// and joins it.
extern char** environ;

namespace {

// One run: the program's whole environment, and what its lines name.
struct Run {
    std::vector<std::string> environment;
    uint64_t id = 0;
    const char* phase = "start";
};

// The hub's environment with the event's variables in place of any it held already.
std::vector<std::string> eventenvironment(const MotionEvent& event) {
    const bool start = event.phase == MotionEvent::Phase::kStart;
    char share[32];
    snprintf(share, sizeof share, "%.4f", event.peakshare);
    std::vector<std::string> variables = {
        "ORRELIN_EVENT_ID=" + std::to_string(event.id),
        std::string("ORRELIN_EVENT_STATE=") + (start ? "start" : "end"),
        "ORRELIN_CAMERA=" + event.camera,
        "ORRELIN_EVENT_START=" + utctext(event.startms),
        "ORRELIN_EVENT_END=" + (start ? std::string() : utctext(event.endms)),
        std::string("ORRELIN_EVENT_SHARE=") + share,
        "ORRELIN_EVENT_JSON=" + eventjson(event),
    };
    // Values the hub inherited under these names are left out, so that the program finds one for
    // each. The second test includes the equals sign, so a variable such as ORRELIN_CAMERAS is
    // still passed on.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (strncmp(*entry, "ORRELIN_EVENT_", 14) != 0 &&
            strncmp(*entry, "ORRELIN_CAMERA=", 15) != 0) {
            variables.emplace_back(*entry);
        }
    }
    return variables;
}

}  // namespace

struct EventCommand::Runner {
    explicit Runner(const EventCommandSettings& settings) : settings(settings) {}

    ~Runner() {
        if (stopfd >= 0) {
            close(stopfd);
        }
    }

    // Any thread: queues one run, dropping the oldest waiting one when the queue is full.
    void enqueue(Run run) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (queue.size() >= settings.queuelimit) {
                queue.pop_front();
                ++dropped;
            }
            queue.push_back(std::move(run));
        }
        wake.notify_one();
    }

    // The thread: runs the queue until stop().
    void runqueue() {
        for (;;) {
            Run run;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stopping || !queue.empty(); });
                // Looked at before the queue, so that runs still waiting at a stop are dropped,
                // not run; they are not added to dropped.
                if (stopping) {
                    return;
                }
                run = std::move(queue.front());
                queue.pop_front();
            }
            // Run without the mutex, so that enqueue() does not wait for a program to end.
            runone(run);
        }
    }

    // Two wakes are needed, as the thread may be in either wait: the condition variable ends the
    // wait for a run, stopfd the poll() in waitfor(). stopping is set first, so that the thread
    // finds it and returns once its program has ended.
    void stop() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        const uint64_t one = 1;
        if (write(stopfd, &one, sizeof one) < 0) {
            printf("Cannot stop the event command's wait: write: %s.\n", strerror(errno));
        }
        thread.join();
    }

    enum class Wait { kEnded, kTimedOut, kStopped };

    // Waits up to `ms` for the program's end (its pidfd readable), or for stop() when `heedstop`.
    Wait waitfor(int pidfd, int ms, bool heedstop) const {
        // The pidfd is looked at first, so a program that ended just as stop() was called counts
        // as ended. Without heedstop poll() gets the first entry alone: stopfd is not read
        // anywhere and stays readable, and would cut the grace period short.
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {stopfd, POLLIN, 0}};
        int ready = 0;
        do {
            ready = poll(fds, heedstop ? 2 : 1, ms);
        } while (ready < 0 && errno == EINTR);
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            return Wait::kEnded;
        }
        return ready > 0 ? Wait::kStopped : Wait::kTimedOut;
    }

    // Starts the program in a process group of its own, so that ending it ends what it started.
    void runone(const Run& run) {
        std::vector<char*> envp;
        for (const std::string& variable : run.environment) {
            envp.push_back(const_cast<char*>(variable.c_str()));
        }
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(settings.program.c_str()), nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        // Ignored signals stay ignored across an exec and blocked ones stay blocked; hence both
        // the default actions and the empty mask.
        for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) {  // the hub's own handling undone
            sigaddset(&defaults, signal);
        }
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // Group 0 means a new group numbered as the child's pid, which is what lets kill(-pid)
        // below reach the program and its children.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
        pid_t pid = 0;
        const int error =
            posix_spawn(&pid, settings.program.c_str(), nullptr, &attributes, argv, envp.data());
        posix_spawnattr_destroy(&attributes);
        if (error != 0) {
            printf("Cannot run the event command %s for event %llu's %s: posix_spawn: %s.\n",
                   settings.program.c_str(), static_cast<unsigned long long>(run.id), run.phase,
                   strerror(error));
            ++failed;
            return;
        }
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            printf("Cannot bound the event command %s: pidfd_open: %s; waiting for its end.\n",
                   settings.program.c_str(), strerror(errno));
        }
        // Without a pidfd there is nothing to poll, so the wait is taken as ended and waitpid()
        // below blocks until the program ends, with no time limit.
        const Wait wait = pidfd < 0 ? Wait::kEnded : waitfor(pidfd, settings.timeoutms, true);
        if (wait != Wait::kEnded) {
            if (wait == Wait::kTimedOut) {
                printf("The event command %s ran over %d ms for event %llu's %s: ending it.\n",
                       settings.program.c_str(), settings.timeoutms,
                       static_cast<unsigned long long>(run.id), run.phase);
            }
            // The child is not reaped yet, so its pid cannot have been given to another process,
            // and the group signalled is still the right one.
            kill(-pid, SIGTERM);
            if (waitfor(pidfd, settings.killgracems, false) != Wait::kEnded) {
                kill(-pid, SIGKILL);
            }
        }
        int status = 0;
        // Reaps the child however its wait went, or it would stay a zombie.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0) {
            close(pidfd);
        }
        // A run ended by the timeout or by stop() counts as failed whatever its status, even 0
        // after a SIGTERM it handled.
        if (wait != Wait::kEnded) {
            ++failed;
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ++ran;
        } else {
            ++failed;
            const std::string how = WIFEXITED(status)
                                        ? "ended with status " + std::to_string(WEXITSTATUS(status))
                                        : "was ended by signal " + std::to_string(WTERMSIG(status));
            printf("The event command %s %s for event %llu's %s.\n", settings.program.c_str(),
                   how.c_str(), static_cast<unsigned long long>(run.id), run.phase);
        }
    }

    const EventCommandSettings settings;
    const int stopfd = eventfd(0, EFD_CLOEXEC);  // readable once stop() is called
    std::mutex mutex;                            // guards queue and stopping
    std::condition_variable wake;
    std::deque<Run> queue;
    bool stopping = false;
    std::atomic<uint64_t> ran{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> dropped{0};
    std::thread thread;
};

std::unique_ptr<EventCommand> EventCommand::start(const EventCommandSettings& settings) {
    // access() with X_OK accepts a folder that can be searched too, which the S_ISREG test below
    // refuses.
    if (access(settings.program.c_str(), X_OK) != 0) {
        printf("Cannot use the event command %s: access: %s.\n", settings.program.c_str(),
               strerror(errno));
        return nullptr;
    }
    struct stat file {};
    if (stat(settings.program.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
        printf("Cannot use the event command %s: not a file.\n", settings.program.c_str());
        return nullptr;
    }
    auto runner = std::make_unique<Runner>(settings);
    if (runner->stopfd < 0) {
        printf("Cannot start the event command: eventfd: %s.\n", strerror(errno));
        return nullptr;
    }
    std::unique_ptr<EventCommand> command(new EventCommand());
    command->runner_ = std::move(runner);
    Runner& started = *command->runner_;
    // The thread starts last, once the runner is in its final place on the heap; the reference it
    // captures stays good until the destructor has joined it.
    started.thread = std::thread([&started] { started.runqueue(); });
    return command;
}

EventCommand::~EventCommand() {
    runner_->stop();
}

void EventCommand::onevent(const MotionEvent& event) {
    runner_->enqueue({eventenvironment(event), event.id,
                      event.phase == MotionEvent::Phase::kStart ? "start" : "end"});
}

EventCommandCounts EventCommand::counts() const {
    return {runner_->ran, runner_->failed, runner_->dropped};
}
