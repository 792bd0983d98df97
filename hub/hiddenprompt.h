// A prompt whose answer, typed at a terminal, is not shown: for --add-user's password.
#pragma once

#include <memory>
#include <string>

// While it lives, standard input typed at a terminal is not echoed, after `prompt` is printed;
// its end restores the echo and ends the prompt's line. Input that is not a terminal (a pipe, a
// file) is read as it is, without a prompt. Windows reads the answer as it is typed.
class HiddenPrompt {
  public:
    explicit HiddenPrompt(const std::string& prompt);
    ~HiddenPrompt();

    struct Terminal;

  private:
    std::unique_ptr<Terminal> terminal_;  // the settings to restore; null: nothing to do
};
