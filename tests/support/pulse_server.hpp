#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zarbo::test {

/// A sine of `amplitude` on both channels, interleaved, at 44100 Hz.
inline std::vector<float> stereo_tone(double hz, double seconds,
                                      float amplitude) {
  auto frames = static_cast<std::size_t>(seconds * 44100);
  std::vector<float> out(frames * 2);
  for (std::size_t i = 0; i < frames; ++i)
    out[2 * i] = out[2 * i + 1] =
        amplitude * static_cast<float>(std::sin(2 * M_PI * hz * i / 44100.0));
  return out;
}

/// A private PulseAudio daemon with two null sinks, "feed" and "play"
/// (44100 Hz, stereo, float), and an ALSA configuration whose "default" PCM
/// captures from feed's monitor and plays into play. The process's
/// ALSA_CONFIG_PATH and PULSE_SERVER point at it, so the real libasound
/// code path runs with no sound card. Tests put sound in with play() and
/// take what was played out with record().
/// Thread safety: start once, before any ALSA use; then any thread.
class PulseServer {
 public:
  /// The process-wide daemon, started on first use; nullptr (with the reason
  /// in `why`) when pulseaudio is missing or does not come up.
  static PulseServer* instance(std::string* why = nullptr) {
    static std::string failure;
    static std::unique_ptr<PulseServer> server = [] {
      std::unique_ptr<PulseServer> s(new PulseServer);
      if (!s->start(failure)) s.reset();
      return s;
    }();
    if (!server && why) *why = failure;
    return server.get();
  }

  ~PulseServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  std::string socket() const { return dir_ + "/native"; }

  /// Stops the daemon (SIGKILL: as if it crashed); ALSA streams on it fail
  /// until start_again().
  void stop(int signal = SIGTERM) {
    for (pid_t* p : {&keep_feed_, &keep_play_, &pid_}) {
      if (*p <= 0) continue;
      ::kill(*p, signal);
      int st = 0;
      ::waitpid(*p, &st, 0);
      *p = -1;
    }
    std::error_code ec;
    std::filesystem::remove(socket(), ec);
  }

  bool start_again() {
    std::string why;
    return launch(why);
  }

  /// Plays interleaved stereo float samples into "feed"; returns when
  /// pacat has handed everything to the daemon.
  void play(const std::vector<float>& samples) const {
    run_with_stdin(
        {"pacat", "--playback", "--device=feed", "--raw", "--format=float32le",
         "--rate=44100", "--channels=2", "--latency-msec=50"},
        samples);
  }

  /// Records `seconds` of interleaved stereo float samples from
  /// "play.monitor".
  std::vector<float> record(double seconds) const {
    std::string path = dir_ + "/recorded.raw";
    std::string cmd = "timeout -s INT " + std::to_string(seconds) +
                      " parec --device=play.monitor --raw "
                      "--format=float32le --rate=44100 --channels=2 "
                      "--latency-msec=20 > " +
                      path + " 2>/dev/null";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
  }

 private:
  PulseServer() = default;

  bool start(std::string& why) {
    // A player whose pacat died must not take the test binary with it.
    ::signal(SIGPIPE, SIG_IGN);
    if (::access("/usr/bin/pulseaudio", X_OK) != 0) {
      why = "pulseaudio is not installed";
      return false;
    }
    char tmpl[] = "/tmp/zarbo-pulse-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      why = "mkdtemp failed";
      return false;
    }
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories(dir_ + "/runtime");
    ::chmod((dir_ + "/runtime").c_str(), 0700);
    std::ofstream(dir_ + "/default.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket="
        << socket() << "\n"
        << "load-module module-null-sink sink_name=feed rate=44100 "
           "channels=2 format=float32le\n"
        << "load-module module-null-sink sink_name=play rate=44100 "
           "channels=2 format=float32le\n";
    std::string server = "unix:" + socket();
    std::ofstream(dir_ + "/asound.conf")
        << "pcm.default {\n  type asym\n"
        << "  capture.pcm { type pulse server \"" << server
        << "\" device \"feed.monitor\" }\n"
        << "  playback.pcm { type pulse server \"" << server
        << "\" device \"play\" }\n"
        << "  hint { show on description \"private test device\" }\n}\n"
        << "ctl.default { type pulse server \"" << server << "\" }\n";
    // Without shared memory: a client that imported the daemon's memory
    // blocks can deadlock inside libpulse when the daemon dies.
    std::ofstream(dir_ + "/client.conf")
        << "autospawn = no\nenable-shm = no\nenable-memfd = no\n";
    ::setenv("ALSA_CONFIG_PATH", (dir_ + "/asound.conf").c_str(), 1);
    ::setenv("PULSE_SERVER", server.c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
    return launch(why);
  }

  bool launch(std::string& why) {
    pid_ = ::fork();
    if (pid_ < 0) {
      why = "fork failed";
      return false;
    }
    if (pid_ == 0) {
      // The daemon must not outlive a test binary that crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int log = ::open((dir_ + "/pulse.log").c_str(),
                       O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::setenv("HOME", (dir_ + "/home").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (dir_ + "/runtime").c_str(), 1);
      std::string script = dir_ + "/default.pa";
      ::execl("/usr/bin/pulseaudio", "pulseaudio", "-n", "--daemonize=no",
              "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr",
              "-F", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(socket()) &&
          std::system("pactl info >/dev/null 2>&1") == 0) {
        // An idle null sink renders in blocks of up to two seconds and
        // only notices a new low-latency stream after the current block;
        // a low-latency reader on each monitor keeps both sinks brisk, and
        // suspending and resuming each sink once they are connected ends
        // the block under way.
        keep_feed_ = spawn_quiet(
            {"parec", "--device=feed.monitor", "--raw", "--latency-msec=5"});
        keep_play_ = spawn_quiet(
            {"parec", "--device=play.monitor", "--raw", "--latency-msec=5"});
        for (int j = 0;
             j < 100 &&
             std::system(
                 "test \"$(pactl list short source-outputs | wc -l)\" -ge 2") !=
                 0;
             ++j)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        [[maybe_unused]] int rc = std::system(
            "pactl suspend-sink feed 1 && pactl suspend-sink feed 0 && "
            "pactl suspend-sink play 1 && pactl suspend-sink play 0");
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "pulseaudio did not come up; see " + dir_ + "/pulse.log";
    stop();
    return false;
  }

  static pid_t spawn_quiet(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    return pid;
  }

  static void run_with_stdin(const std::vector<std::string>& argv,
                             const std::vector<float>& samples) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    auto* p = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size() * sizeof(float);
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }

  std::string dir_;
  pid_t pid_ = -1;
  pid_t keep_feed_ = -1;
  pid_t keep_play_ = -1;
};

}  // namespace zarbo::test
