// The default thread count on small work: calls of the tarnix command on the demo model (4
// layers, d_model 64), each run with the default threads and with TARNIX_NUM_THREADS=1, the two
// in turn round after round. Each call is a fresh `tarnix call` process, timed as a user runs
// it (start, model load and the call); its CPU time is the child's user + system time. The
// goal: with the default, at most 1.5x the CPU time of one thread and no more wall time.
//
//   threads_bench [--rounds N] [--home DIR]
//
// The demo home (default: demo-home in the build folder, as scripts/run makes it) is written by
// make_lumscope_demo when missing. TARNIX_NUM_THREADS and OMP_NUM_THREADS of the caller are
// dropped for the default side.
#include <CLI/CLI.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace fs = std::filesystem;
using tarnix::bench::median;

extern char** environ;

namespace {

struct Call {
  const char* name;
  std::vector<std::string> argv;  // after "tarnix"
};

// The caller's environment without the thread settings, plus `extra` ("NAME=value" or empty).
std::vector<std::string> child_environment(const std::string& home, const std::string& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("TARNIX_NUM_THREADS=", 0) == 0 || entry.rfind("OMP_NUM_THREADS=", 0) == 0 ||
        entry.rfind("TARNIX_HOME=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  env.push_back("TARNIX_HOME=" + home);
  if (!extra.empty()) env.push_back(extra);
  return env;
}

// Runs tarnix with `args` and `env`, its output discarded; the child's CPU seconds.
double run_child(const fs::path& tarnix, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv{const_cast<char*>(tarnix.c_str())}, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("cannot run " + tarnix.string());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[1] + " " + args[2] + " failed (exit " + std::to_string(WEXITSTATUS(status)) + ")");
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

std::string cpu_model() {
  std::ifstream info("/proc/cpuinfo");
  std::string line, model = "unknown CPU", flags;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0 && model == "unknown CPU") model = line.substr(line.find(':') + 2);
    if (line.rfind("flags", 0) == 0 && flags.empty()) flags = line + " ";
  }
  const char* isa = flags.find(" avx512f ") != std::string::npos ? "AVX-512"
                    : flags.find(" avx2 ") != std::string::npos  ? "AVX2"
                                                                 : "no AVX2";
  return model + ", " + isa + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs online";
}

std::string load_average() {
  double load[3] = {};
  if (getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  fs::path home;
  CLI::App app{"tarnix calls on the demo model with the default threads against one thread: CPU and wall time."};
  app.add_option("--rounds", rounds, "Interleaved rounds")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--home", home, "The demo TARNIX_HOME (written when missing)");
  CLI11_PARSE(app, argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path bin = fs::absolute(argv[0]).parent_path();
  if (home.empty()) home = bin.parent_path() / "demo-home";
  home = fs::absolute(home);
  if (!fs::exists(home / "models.json") &&
      std::system(("'" + (bin / "make_lumscope_demo").string() + "' '" + home.string() + "' >/dev/null").c_str()) != 0)
    throw std::runtime_error("make_lumscope_demo failed");

  const std::string model = R"("model_id": "tiny-demo")";
  const std::vector<Call> calls = {
      {"implantscan", {"call", "implantscan", "run_implantscan_analysis", "--args", "{" + model + "}"}},
      {"svdgauge", {"call", "svdgauge", "run_svdgauge_analysis", "--args", "{" + model + "}"}},
      {"logit lens", {"call", "pathsift", "run_logit_lens", "--args",
                      R"({"prompt": "The capital of France is", )" + model + "}"}},
      {"suppression eval", {"call", "evals", "suppression_eval", "--args", "{" + model + "}"}},
  };
  const std::vector<std::pair<std::string, std::string>> settings = {{"default", ""},
                                                                     {"1 thread", "TARNIX_NUM_THREADS=1"}};
  std::printf("%s; load average %s at the start\n", cpu_model().c_str(), load_average().c_str());

  struct Timed : tarnix::bench::Variant {
    std::vector<double> cpu;
  };
  std::vector<Timed> variants;
  for (const Call& call : calls)
    for (const auto& [label, extra] : settings) {
      Timed v;
      v.name = std::string(call.name) + ", " + label;
      variants.push_back(std::move(v));
    }
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const Call& call = calls[i / settings.size()];
    const auto env = child_environment(home.string(), settings[i % settings.size()].second);
    variants[i].run = [&, i, env] {
      variants[i].cpu.push_back(run_child(bin / "tarnix", call.argv, env));
      std::printf("  %-30s cpu %7.2f s\n", variants[i].name.c_str(), variants[i].cpu.back());
    };
  }
  tarnix::bench::run_interleaved(variants, rounds);

  std::printf("\nmedians of %d interleaved rounds after a warm-up; load average %s at the end\n", rounds,
              load_average().c_str());
  std::printf("%-18s %22s %22s %12s %12s\n", "call", "default: wall / CPU", "1 thread: wall / CPU", "CPU ratio",
              "wall ratio");
  for (std::size_t c = 0; c < calls.size(); ++c) {
    const Timed &many = variants[2 * c], &one = variants[2 * c + 1];
    std::vector<double> cpu_ratio, wall_ratio;
    // The warm-up run is the first of each variant's CPU figures.
    for (int r = 0; r < rounds; ++r) {
      cpu_ratio.push_back(many.cpu[r + 1] / one.cpu[r + 1]);
      wall_ratio.push_back(many.seconds[r] / one.seconds[r]);
    }
    const std::vector<double> many_cpu(many.cpu.begin() + 1, many.cpu.end()), one_cpu(one.cpu.begin() + 1, one.cpu.end());
    const double cr = median(cpu_ratio), wr = median(wall_ratio);
    std::printf("%-18s %9.2f s / %7.2f s %9.2f s / %7.2f s %11.2fx %11.2fx   %s\n", calls[c].name,
                median(many.seconds), median(many_cpu), median(one.seconds), median(one_cpu), cr, wr,
                cr > 1.5 ? "goal NOT met" : wr <= 1.0 ? "goal met" : wr <= 1.05 ? "goal met within 5%" : "goal NOT met");
  }
  std::printf("(goal: CPU ratio at most 1.5, wall ratio at most 1.0; ratios are medians of each round's own)\n");
  return 0;
}
