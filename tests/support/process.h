// Real processes for the tests: started in a working directory of their own with extra
// environment, their standard output collected, waited for with a bound, killed if need be.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class TempDir;

// The program a test starts: the one named in the environment variable `variable` when that is
// set and not empty, else the one the tests were built with (`built`). Lets the same tests judge
// another build of the programs, such as the Windows one.
std::string programundertest(const char* variable, const char* built);

// True when `path` names a Windows program (*.exe), which runs through Wine here.
bool iswindowsprogram(const std::string& path);

class ChildProcess {
  public:
    // Starts `path` (looked up in PATH when it has no slash; a Windows program, named *.exe,
    // through Wine) with `arguments` in `workdir`, with
    // `environment` (NAME, value pairs) added to this process's environment and the variables
    // named in `removed` taken out of it. Standard output and standard error both go to output().
    // When neither environment names XDG_RUNTIME_DIR, the process gets a runtime folder of its
    // own, removed once it has ended: the toolkit would otherwise make one in the temporary
    // folder and leave it there. When `stdoutpath` is not empty, standard output goes to that
    // file instead, opened for writing (a FIFO's opening waits for its reader).
    ChildProcess(const std::string& path, const std::string& workdir,
                 const std::vector<std::pair<std::string, std::string>>& environment = {},
                 const std::vector<std::string>& arguments = {},
                 const std::vector<std::string>& removed = {}, const std::string& stdoutpath = "");
    // Kills the process if it still runs, reaps it and removes its runtime folder.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads output until `text` has appeared `count` times or `seconds` have passed (or the
    // output ended). True when it appeared.
    bool waitforoutput(const std::string& text, double seconds, int count = 1);

    // Reads output until a whole line that starts with `prefix` has appeared or `seconds` have
    // passed (or the output ended). That line without its newline, or empty when none came. A
    // program may write a line in pieces (a Windows one writes its messages unbuffered), so a
    // test that reads the rest of a line waits for its end this way.
    std::string waitforline(const std::string& prefix, double seconds);

    // Waits up to `seconds` for the process to end. True when it ended; then exited() and
    // status() tell how.
    bool waitforexit(double seconds);

    // Sends `signal` to the process.
    void sendsignal(int signal);

    // What the process wrote, each CR LF (a Windows program's newline) read as LF.
    const std::string& output() const { return output_; }
    // What the process wrote, byte for byte.
    const std::string& rawoutput() const { return rawoutput_; }
    bool exited() const { return exited_; }  // ended by exit(), not by a signal
    int status() const { return status_; }   // its exit status, or the signal's number
    pid_t pid() const { return pid_; }

  private:
    // Reads what is there, waiting at most `seconds`. False when the output has ended.
    bool readsome(double seconds);

    pid_t pid_ = -1;
    int outputfd_ = -1;
    std::string output_;
    std::string rawoutput_;
    bool ended_ = false;  // reaped
    bool exited_ = false;
    int status_ = -1;
    std::unique_ptr<TempDir> runtimedir_;  // the runtime folder made for the process, if any
};

// Occurrences of `text` in `output`.
int countoccurrences(const std::string& output, const std::string& text);

// Open file descriptors, threads and resident memory (kilobytes; 0 once it has ended) of the
// process `pid`, as /proc lists them.
int openfilecount(pid_t pid);
int threadcount(pid_t pid);
long residentkilobytes(pid_t pid);
