// Converts a generated point list of 2,000,000 lines with the built TEBRIXP and
// copies the same file with cat, in the same run and the same directory, and
// prints both speeds and the ratio. Goal: TEBRIXP within 3x of cat. They take
// turns in each of several rounds; each round gives the ratio of its own runs, and
// the median of those ratios counts (a machine busy with other work slows a
// round's runs alike), printed with the lowest and highest. The best run of each
// is shown for its speed.
//
// TEBRIXP is looked for beside this program's build (<build>/bin/TEBRIXP); the
// first argument or the environment variable TEBRIXP names another one. A second
// argument names the TEBRIXP of the code before the plain-code rework: it then
// converts the same list in the same rounds, and the ratio of the two is shown
// (goal: within 1.3 times), and the outputs of the two must be the same.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kLines = 2000000;
constexpr int kRounds = 9;

// A list shaped like a real regional one: a comment block, then bosses with 1
// to 12 points, one in three with a telephone of its own, now and then a
// private point and a new net.
void write_list(const fs::path& name) {
  std::string text;
  int lines = 0, net = 2400, node = 1, point = 0;
  for (; lines < 20; ++lines)
    text += ";S Point list for region 24, line " + std::to_string(lines) + "\n";
  unsigned seed = 24;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  while (lines < kLines) {
    if (point == 0 || next() % 12 == 0) {
      if (next() % 200 == 0) {  // a region has some dozens of nets, each with its own nodes
        ++net;
        node = 0;
      }
      ++node;
      point = 1;
      text += "Host," + std::to_string(node) + ",2:" + std::to_string(net) + "/" +
              std::to_string(node) + ".0,Musterstadt,Sysop_" + std::to_string(node) + ",49-40-" +
              std::to_string(100000 + node) + ",9600,CM,XA,V32B,V42B\n";
    } else {
      bool own = next() % 3 == 0;
      std::string phone = own ? "49-40-" + std::to_string(200000 + lines)
                              : "49-40-" + std::to_string(100000 + node);
      if (next() % 20 == 0) {
        text += "Pvt," + std::to_string(point) + ",Private_Point,Musterstadt,User_" +
                std::to_string(lines) + ",-Unpublished-,9600,\n";
      } else {
        text += "," + std::to_string(point) + ",Point_" + std::to_string(point) +
                ",Musterstadt,User_" + std::to_string(lines) + "," + phone + ",9600,XA,V32B\n";
      }
      ++point;
    }
    ++lines;
  }
  std::ofstream(name, std::ios::binary) << text;
}

// A whole file, or "" when it cannot be read.
std::string read_whole(const fs::path& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Wall time of one run of a shell command, in seconds; negative when it fails.
double run_time(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// A name as one shell word: 'a b' -> "'a b'", it's -> "'it'\\''s'".
std::string shell_word(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
  std::string program;
  std::string before = argc > 2 ? argv[2] : "";
  if (argc > 1) {
    program = argv[1];
  } else if (const char* env = std::getenv("TEBRIXP")) {
    program = env;
  } else {
    program = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "TEBRIXP")
                  .string();
  }
  if (!fs::exists(program)) {
    std::fprintf(stderr, "bench_tebrixp: %s not found (build TEBRIXP or set TEBRIXP)\n",
                 program.c_str());
    return 1;
  }
  if (!before.empty() && !fs::exists(before)) {
    std::fprintf(stderr, "bench_tebrixp: %s not found\n", before.c_str());
    return 1;
  }
  fs::path dir = fs::temp_directory_path() /
                 ("bench_tebrixp." + std::to_string(std::rand()) +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  write_list(dir / "POINTS24.123");
  auto bytes = fs::file_size(dir / "POINTS24.123");

  std::string cd = "cd " + shell_word(dir.string()) + " && ";
  // The programs take turns, so that a machine busy with other work slows them
  // alike; each round's ratios count, and the best run of each for its speed.
  double ours = 1e9, floor = 1e9, old = before.empty() ? 0 : 1e9;
  std::vector<double> catRatios, oldRatios;
  std::string ourOutput, oldOutput;
  // The three outputs, for the first round's comparison of the two programs.
  auto outputs = [&] {
    return read_whole(dir / "DIRECTP.DAT") + read_whole(dir / "POINT4D.123") +
           read_whole(dir / "4DPOINTS.DAT");
  };
  // Each round runs the programs in an order of its own (the first of one round
  // is the last of the next), so that none always follows the same one.
  bool failed = false;
  for (int i = 0; i < kRounds && !failed; ++i) {
    double t = 0, c = 0, o = 1;
    int turns = before.empty() ? 2 : 3;
    for (int k = 0; k < turns; ++k) {
      switch ((i + k) % turns) {
        case 0:
          t = run_time(cd + shell_word(program) + " >/dev/null");
          if (i == 0) ourOutput = outputs();
          break;
        case 1:
          c = run_time(cd + "cat POINTS24.123 > copy.txt");
          break;
        default:
          o = run_time(cd + shell_word(before) + " >/dev/null");
          if (i == 0) oldOutput = outputs();
      }
    }
    failed = t < 0 || c < 0 || o < 0;
    ours = std::min(ours, t);
    floor = std::min(floor, c);
    catRatios.push_back(t / c);
    if (!before.empty()) {
      old = std::min(old, o);
      oldRatios.push_back(t / o);
    }
  }
  auto outBytes = fs::exists(dir / "POINT4D.123") ? fs::file_size(dir / "POINT4D.123") : 0;
  fs::remove_all(dir);
  if (failed) {
    std::fprintf(stderr, "bench_tebrixp: a run failed\n");
    return 1;
  }
  if (!before.empty() && ourOutput != oldOutput) {
    std::fprintf(stderr, "bench_tebrixp: the outputs differ from those before the rework\n");
    return 1;
  }

  // The median of the rounds' ratios, with the lowest and highest.
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.2fx (median of %zu rounds; rounds %.2f to %.2f)",
                  v[v.size() / 2], v.size(), v.front(), v.back());
    return std::string(text);
  };
  std::printf(
      "TEBRIXP: convert a point list of %d lines (%.1f MB in, %.1f MB POINT4D "
      "out), %d rounds\n",
      kLines, bytes / 1e6, outBytes / 1e6, kRounds);
  std::printf("%-22s %10s %14s\n", "best run", "seconds", "lines/second");
  std::printf("%-22s %10.4f %14.0f\n", "TEBRIXP", ours, kLines / ours);
  std::printf("%-22s %10.4f %14.0f\n", "cat (floor)", floor, kLines / floor);
  if (!before.empty())
    std::printf("%-22s %10.4f %14.0f\n", "TEBRIXP before rework", old, kLines / old);
  std::printf("ratio TEBRIXP/cat: %s, goal: within 3x\n", spread(catRatios).c_str());
  if (!before.empty())
    std::printf("TEBRIXP / TEBRIXP before the rework: %s, goal: within 1.3x\n",
                spread(oldRatios).c_str());
  return 0;
}
