/*
 * Exercises desktop file dialogs without opening a window, by putting small shell scripts in place
 * of zenity and kdialog. The tests follow a dialog's path: options are built for the program's
 * kind, the program is looked up on PATH, and it is run under a time limit. Its exit status and
 * output then become a chosen path, a cancel or an error. The last test covers saving without a
 * dialog, where a download folder and an unused file name are picked. Files live in temporary
 * folders, and PATH, HOME and XDG_CONFIG_HOME are pointed there where they matter.
 */
#include "shell/dialogs.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "shell/programs.h"
#include "support/scoped_env.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// An executable shell script named `name` in `dir`.
void write_dialog_stub(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  const fs::path file = dir / name;
  // The stream has to be closed before the stub is run, because Linux refuses to execute a file
  // that is still open for writing. As a temporary it closes at the end of this statement.
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  // A newly written file has no execute bit, and without one the stub could not be started.
  fs::permissions(file, fs::perms::owner_all);
}

// Gives an empty string when the file can't be opened, so a missing file shows up as a failed
// comparison in the caller.
std::string slurp_dialog_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(DialogArgumentsTest, EachProgramGetsItsOwnOptions) {
  const std::vector<FileFilter> zip = {{"ZIP Archive", {"zip"}}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  // An empty title adds no option at all. Zenity takes the title joined as "--title=Pick", kdialog
  // as two arguments. The filter order differs too: the same "ZIP Archive" filter puts the label
  // first for zenity and the pattern first for kdialog.
  const Case cases[] = {
      {"zenity folder, no title", folder_dialog_args(DialogKind::Zenity, ""), {"--file-selection", "--directory"}},
      {"zenity folder, titled", folder_dialog_args(DialogKind::Zenity, "Pick"),
       {"--file-selection", "--directory", "--title=Pick"}},
      {"kdialog folder", folder_dialog_args(DialogKind::Kdialog, "Pick"), {"--getexistingdirectory", "--title", "Pick"}},
      {"zenity save", save_dialog_args(DialogKind::Zenity, "", "logs.zip", zip),
       {"--file-selection", "--save", "--confirm-overwrite", "--filename=logs.zip", "--file-filter=ZIP Archive | *.zip"}},
      {"kdialog save", save_dialog_args(DialogKind::Kdialog, "", "logs.zip", zip),
       {"--getsavefilename", "logs.zip", "*.zip|ZIP Archive"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.args, c.expected) << c.name;
}

TEST(DialogArgumentsTest, ZenityComesFirstThenKdialog) {
  TempDir dir;
  const fs::path both = dir / "both", kde = dir / "kde", none = dir / "none";
  write_dialog_stub(both, "zenity", "exit 0");
  write_dialog_stub(both, "kdialog", "exit 0");
  write_dialog_stub(kde, "kdialog", "exit 0");
  fs::create_directories(none / "zenity");  // a folder of that name is no program
  std::ofstream(none / "kdialog") << "not executable";
  ScopedEnv env;
  struct Case {
    fs::path path_dir;
    std::optional<DialogKind> expected;
  };
  for (const Case& c : {Case{both, DialogKind::Zenity}, Case{kde, DialogKind::Kdialog}, Case{none, std::nullopt}}) {
    SCOPED_TRACE(c.path_dir.string());
    // PATH is replaced, not extended, so a zenity or kdialog installed on the machine can't be
    // found in place of the stubs.
    env.set("PATH", c.path_dir.string());
    auto found = find_desktop_dialog();
    // Has to stop the test on a mismatch, since the block below dereferences both optionals.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->kind, *c.expected);
      EXPECT_EQ(found->program.parent_path(), c.path_dir);
    }
  }
}

TEST(RunDialogTest, AnswerCancelAndFailureByExitStatus) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    std::optional<fs::path> answer;
    const char* error;  // nullptr: no failure
  };
  // Exit status 1 is a cancel and counts as success without a path, as does status 0 with no
  // output. Any other status tested is a failure, even when a path was printed first. The line's
  // final newline is removed but blanks inside the name stay. In the last row $$ is the script's
  // own process id, so it kills itself.
  const Case cases[] = {
      {"chosen", "printf '/tmp/x\\n'", fs::path("/tmp/x"), nullptr},
      {"chosen, with a blank in the name", "printf '/tmp/a b\\n'", fs::path("/tmp/a b"), nullptr},
      {"cancelled", "exit 1", std::nullopt, nullptr},
      {"nothing printed", "exit 0", std::nullopt, nullptr},
      {"broken", "printf '/tmp/x\\n'; exit 5", std::nullopt, "shell error: zenity dialog failed with exit status 5"},
      {"killed", "kill -9 $$", std::nullopt, "shell error: zenity dialog failed: it was ended by a signal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_dialog_stub(dir.path(), "zenity", c.body);
    auto answer = run_dialog({DialogKind::Zenity, dir / "zenity"}, {"--file-selection"});
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().display();
    // Two layers are checked: the outer result says whether the dialog worked, the inner optional
    // whether something was chosen.
    EXPECT_EQ(*answer, c.answer);
  }
  // Calls run_program directly, since a program that can't be started has no exit status to
  // interpret.
  auto missing = run_program(dir / "no-such-program", {}, kDialogLimit);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("shell error: could not start ")) << missing.error().display();
}

// Whether the process is gone (or only waits to be reaped).
bool dialog_process_ended(pid_t pid) {
  // The stat line reads like "1234 (sleep) S 1 ...", with the state letter two characters after
  // the closing parenthesis. The last parenthesis is searched for because the program name may
  // contain some itself. A process that is gone has no such file, which leaves the text empty.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return text.empty() || close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// A dialog is waited for at most its limit: one left unanswered is closed with what it started,
// and one that answered is not held up by a program it left running with its output.
TEST(RunDialogTest, ADialogIsWaitedForAtMostItsLimit) {
  TempDir dir;
  const fs::path started = dir / "started.pid";
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds limit;
    std::optional<fs::path> answer;
    const char* error;  // nullptr: no failure
  };
  // In the first row exec turns the script into sleep, so there is a single process and no pid
  // file. In the second, closing the script alone would leave its child running. In the third, the
  // child inherits the output pipe, which therefore stays open after the script exits; waiting for
  // end of output would take the full 600 seconds, so the answer has to be returned once the
  // script itself has ended.
  const Case cases[] = {
      {"never answers", "exec sleep 600", std::chrono::milliseconds(300), std::nullopt,
       "shell error: zenity dialog failed: no answer within 300 ms, so it was closed"},
      {"waits on a program of its own", "sleep 600 & echo $! > '" + started.string() + "'; wait",
       std::chrono::milliseconds(300), std::nullopt,
       "shell error: zenity dialog failed: no answer within 300 ms, so it was closed"},
      {"answers, leaving a program that holds its output",
       "sleep 600 & echo $! > '" + started.string() + "'; printf '/tmp/x\\n'", kDialogLimit, fs::path("/tmp/x"),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the pid left by the previous row, so the existence check below speaks for this row
    // alone.
    fs::remove(started);
    write_dialog_stub(dir.path(), "zenity", c.body);
    auto answer = run_dialog({DialogKind::Zenity, dir / "zenity"}, {"--file-selection"}, c.limit);
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().display(), c.error);
    } else {
      ASSERT_TRUE(answer) << answer.error().display();
      EXPECT_EQ(*answer, c.answer);
    }
    if (!fs::exists(started)) continue;
    // The pid is also needed for cleanup: in the answering row the sleep may still be running, and
    // the kill at the end of the loop body stops it.
    const pid_t child = std::stoi(slurp_dialog_file(started));
    // A killed process does not vanish at once, so its end is polled for, up to 1000 times 10 ms
    // or about 10 seconds.
    if (c.error) {
      // Closed with its group: nothing it started is left behind.
      for (int i = 0; i < 1000 && !dialog_process_ended(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(dialog_process_ended(child));
    }
    ::kill(child, SIGKILL);
  }
  // The unit follows the size of the limit: 600 seconds reads as minutes and 5 seconds as "5 s",
  // while the messages above show 300 ms.
  EXPECT_EQ(limit_text(kDialogLimit), "10 minutes");
  EXPECT_EQ(limit_text(std::chrono::seconds(5)), "5 s");
}

TEST(RunDialogTest, ArgumentsArriveAsTheyAreNeverThroughAShell) {
  TempDir dir;
  // The stub writes each argument on its own line to a file beside itself, since $0 is the stub's
  // path. It exits with 1, a cancel, which run_dialog reports as success.
  write_dialog_stub(dir.path(), "zenity", "printf '%s\\n' \"$@\" > \"$0.args\"; exit 1");
  // Holds command substitutions, a separator, quotes and a glob, each of which a shell would act
  // on if the arguments passed through one.
  const std::vector<std::string> args = {"--title=$(touch pwned); `x` 'q' \"d\"", "*"};
  ASSERT_TRUE(run_dialog({DialogKind::Zenity, dir / "zenity"}, args));
  EXPECT_EQ(slurp_dialog_file(dir / "zenity.args"), args[0] + "\n" + args[1] + "\n");
  // This file would appear in the working directory if the touch inside the title had been run.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(DownloadTargetTest, TheDownloadFolderAndAFreeName) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path config = dir / "config";
  fs::create_directories(home);
  fs::create_directories(config);
  ScopedEnv env;
  // Both variables are set so that the real user's folders are neither read nor written.
  env.set("HOME", home.string());
  env.set("XDG_CONFIG_HOME", config.string());

  // No user-dirs file: ~/Downloads, created when missing.
  auto plain = download_target("logs.zip");
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(*plain, home / "Downloads" / "logs.zip");
  EXPECT_TRUE(fs::is_directory(home / "Downloads"));

  struct Case {
    const char* line;
    fs::path folder;
  };
  // $HOME is expanded and leading blanks are accepted. A relative path or a commented line counts
  // as no setting, which leads back to Downloads under the home folder.
  const Case cases[] = {
      {R"(XDG_DOWNLOAD_DIR="$HOME/Fetched")", home / "Fetched"},
      {R"(  XDG_DOWNLOAD_DIR="/elsewhere/dl")", "/elsewhere/dl"},
      {R"(XDG_DOWNLOAD_DIR="relative/dl")", home / "Downloads"},
      {R"(# XDG_DOWNLOAD_DIR="$HOME/Commented")", home / "Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Opening the stream truncates the file, so each row is tested alone. The music line before it
    // checks that other keys are passed over.
    std::ofstream(config / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Music\"\n" << c.line << "\n";
    EXPECT_EQ(download_dir(), c.folder);
  }

  // A file already there is never replaced: the next free name is taken.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  fs::create_directories(home / "Fetched");
  std::ofstream(home / "Fetched" / "logs.zip") << "mine";
  std::ofstream(home / "Fetched" / "logs-1.zip") << "mine too";
  auto free = download_target("logs.zip");
  ASSERT_TRUE(free) << free.error().display();
  // Both logs.zip and logs-1.zip are taken, so the counter reaches 2. The number goes before the
  // extension, which keeps the file type intact.
  EXPECT_EQ(*free, home / "Fetched" / "logs-2.zip");
}

}  // namespace
}  // namespace quorvane::shell
