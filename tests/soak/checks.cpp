/*
 * Judges the messages the soak's clients receive and samples the relay's state from /proc.
 * CheckText pulls the type and ids out of a message with Field, holds them against the receiving
 * Identity and reports each breach to the one Violations object behind Faults. It does not stop at
 * the first breach, so a single message can add several. SampleProcess and Percentile only deliver
 * figures and leave the verdict to their caller.
 */
#include "tests/soak/checks.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace tolvane::soak {

void Violations::Add(const std::string& what) {
  // Counted before the lock is taken, so two threads may print their numbers out of order. From
  // the 41st on, violations are counted but neither printed nor kept.
  const uint64_t n = ++count_;
  std::lock_guard<std::mutex> lock(mu_);
  if (first_.size() < kKept) {
    first_.push_back(what);
    std::fprintf(stderr, "soak: VIOLATION %llu: %s\n", static_cast<unsigned long long>(n),
                 what.c_str());
  }
}

// Returns a copy made under the lock, so the caller can go through it while other threads still
// add.
std::vector<std::string> Violations::First() const {
  std::lock_guard<std::mutex> lock(mu_);
  return first_;
}

Violations& Faults() {
  // Built on first use; the language makes this initialisation safe when several threads arrive at
  // once.
  static Violations v;
  return v;
}

bool Identity::InGroup(std::string_view other_id) const {
  // The length test comes first, keeping the index in range and requiring something after the
  // dash. For group "m07", "m07-c3" passes, while "m07-" and "m070-c1" do not.
  return other_id.size() > group.size() + 1 && other_id.starts_with(group) &&
         other_id[group.size()] == '-';
}

std::string Field(std::string_view json, std::string_view key) {
  std::string pattern = "\"";
  pattern += key;
  pattern += "\":\"";
  // Takes the first match anywhere in the text, nested objects included. A number such as "seq":5
  // does not match the pattern and counts as absent.
  const size_t at = json.find(pattern);
  if (at == std::string_view::npos) return "";
  const size_t start = at + pattern.size();
  const size_t end = json.find('"', start);
  if (end == std::string_view::npos) return "";
  return std::string(json.substr(start, end - start));
}

std::string Clip(std::string_view s, size_t n) {
  std::string out(s.substr(0, n));
  for (char& c : out) {
    // Without the cast, bytes from 0x80 up could be negative and would be blanked as well.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  if (s.size() > n) out += "...";
  return out;
}

std::string CheckText(const Identity& me, std::string_view text) {
  const std::string type = Field(text, "type");
  // Only records the fault; the checks carry on after it.
  auto bad = [&](const char* why) { Faults().Add(me.id + " received " + why + ": " + Clip(text)); };
  if (type == "client_joined") {
    const std::string id = Field(text, "client_id");
    if (!me.InGroup(id)) bad("a join from another group");
    if (id == me.id) bad("the notice of its own join");
  } else if (type == "client_left") {
    if (!me.InGroup(Field(text, "client_id"))) bad("a departure from another group");
  } else if (type == "device_list" || type == "device_released") {
    if (me.mode != "use") bad("a group notice meant for using members");
    if (Field(text, "group") != me.group || !me.InGroup(Field(text, "from"))) {
      bad("a group notice from another group");
    }
  } else if (type == "request_device" || type == "release_device") {
    // A release skips the mode test, so it may reach a client of either mode.
    if (type == "request_device" && me.mode != "share") bad("a request meant for a sharing client");
    if (!me.InGroup(Field(text, "from_client"))) bad("a message from another group");
    if (Field(text, "target_client") != me.id) bad("a message addressed to another client");
  } else if (type == "device_granted" || type == "device_denied") {
    if (Field(text, "target_client") != me.id) bad("an answer addressed to another client");
    if (Field(text, "group") != me.group) bad("an answer from another group");
  } else if (type != "pong") {
    bad("an unexpected message");
  }
  // Returned even after a fault, so callers can still act on the message.
  return type;
}

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  // With five values and q = 0.5, 2.5 is cut to 2, the third smallest. The cap keeps q = 1 inside
  // the vector.
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

ProcSample SampleProcess(pid_t pid) {
  ProcSample s;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream in(base + "/status");
  if (!in) return s;
  std::string line;
  bool threads = false, rss = false;
  while (std::getline(in, line)) {
    // The relay's own memory: file-backed pages are the code of the binary and its libraries,
    // shared with the page cache and resident once a code path has run.
    if (line.rfind("RssAnon:", 0) == 0) {
      // Both labels are eight characters long; strtoull skips the blanks after them and stops
      // before the unit.
      s.rss_kb = std::strtoull(line.c_str() + 8, nullptr, 10);
      rss = true;
    } else if (line.rfind("Threads:", 0) == 0) {
      s.threads = std::strtoull(line.c_str() + 8, nullptr, 10);
      threads = true;
    }
  }
  DIR* dir = ::opendir((base + "/fd").c_str());
  if (dir == nullptr) return s;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++s.fds;
  }
  ::closedir(dir);
  // True only if both lines were found and the descriptors could be listed; an early return leaves
  // it false.
  s.ok = threads && rss;
  return s;
}

}  // namespace tolvane::soak
