#include "daemon_sandbox.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "controller/core/paths.h"

namespace zelk::test {

namespace {

void copyExecutable(const std::string& from, const std::string& to) {
  // The chmod that follows is not subject to the umask, unlike a mode given when a file is
  // created, so the copy ends up executable in any case.
  writeFileOrDie(to, readFileOr(from), 0755);
  ::chmod(to.c_str(), 0755);
}

}  // namespace

Sandbox::Sandbox(const std::function<void(Settings&)>& edit) {
  env = ctlEnv(data, mod);
  env["ZELK_PKGLIST"] = data.file("packages.list");
  env["ZELK_FAKE_DIR"] = fake.path;
  const char* path = std::getenv("PATH");
  // The directory of the fake getprop comes first, so it is found before a real one.
  env["PATH"] = srcPath("tests/fakes/getprop") + ":" + (path ? path : "/usr/bin:/bin");
  // A marker, not a value: ctlBackground leaves such a name out of the child's environment, even
  // if the test process itself has it set.
  env["ZELK_VERBOSE"] = "\x01unset";

  ::mkdir(data.file("bin").c_str(), 0700);
  ::mkdir(data.file("run").c_str(), 0700);
  ::mkdir(data.file("logs").c_str(), 0700);
  std::string core = srcPath("tests/fakes/fakecore/fakecore.py");
  copyExecutable(core, data.file("bin/sing-box"));
  copyExecutable(core, data.file("bin/xray"));
  writeFileOrDie(mod.file("module.prop"), kModuleProp);
  writeFileOrDie(data.file("packages.list"), "");
  addPackages({{kAppPkg, kAppUID}});

  // Must come before the settings and the node are saved, since both are stored under the
  // directories set here.
  setPaths(mod.path, data.path);
  saveSettingsWith(edit);
  Node n;
  n.id = "0123456789ab";
  n.name = "Test node";
  n.type = "socks";
  n.server = "127.0.0.1";
  n.port = 1080;
  n.engine = "sing-box";
  n.singbox = R"({"type":"socks","server":"127.0.0.1","server_port":1080,"version":"5"})";
  n.sb_kind = "outbound";
  // An ASSERT can't be used in a constructor, because it needs a function returning void.
  Error err = saveNodes({n});
  EXPECT_FALSE(err) << err.msg();
}

// A regular stop comes first; SIGKILL is for a daemon whose pid file is still there afterwards.
// The check for a positive pid matters, since kill with 0 would signal the test's own process
// group.
Sandbox::~Sandbox() {
  ctl({"stop"}, 60);
  pid_t pid = pidFile("daemon.pid");
  if (pid > 0) ::kill(pid, SIGKILL);
}

void Sandbox::saveSettingsWith(const std::function<void(Settings&)>& edit) {
  setPaths(mod.path, data.path);
  Settings s = defaultSettings();
  s.settings_version = 6;
  s.clash_secret = "0123456789abcdef0123456789abcdef";
  s.tunnel_on = true;
  s.app_mode = "whitelist";
  s.apps = {kAppPkg};
  s.ai_enabled = false;
  s.tg_ws = false;
  s.tg_transparent = false;
  s.logging = true;
  s.sub_update_on_fail = false;
  // Runs last, so a test can override each of the defaults above.
  if (edit) edit(s);
  // Returns from this function only; a caller, the constructor included, carries on after a
  // failure.
  ASSERT_FALSE(saveSettings(s));
}

void Sandbox::addPackages(const std::vector<std::pair<std::string, int>>& apps) {
  // The list is read and written back whole, so apps added earlier stay in it.
  std::string list = readFileOr(data.file("packages.list"));
  for (const auto& [pkg, uid] : apps)
    list += pkg + " " + std::to_string(uid) + " 0 /data/user/0/" + pkg + " default:targetSdkVersion=34 3003\n";
  writeFileOrDie(data.file("packages.list"), list);
}

void Sandbox::coreFaults(const std::string& json) { writeFileOrDie(data.file("bin/fakecore.json"), json); }

ProcResult Sandbox::ctl(const std::vector<std::string>& args, int timeoutSec) {
  std::vector<std::string> argv = {binPath("zelkctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProc(argv, env, "", timeoutSec);
}

pid_t Sandbox::ctlBackground(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {binPath("zelkctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  // Inherited variables are copied only if env doesn't name them, so no name appears twice with
  // different values.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (auto& [k, v] : env)
    if (v != "\x01unset") envs.push_back(k + "=" + v);
  // The child leads its own session and exits with 127 if the program can't be executed. The
  // parent returns at once without waiting for it.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    // execve takes null-terminated arrays of pointers; the strings stay owned by argv and envs.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  return pid;
}

State Sandbox::state() const {
  setPaths(mod.path, data.path);
  return readState();
}

pid_t Sandbox::pidFile(const std::string& name) const {
  std::string t = readFileOr(run(name));
  // An empty or non-numeric file also gives 0, which callers treat as no process.
  return t.empty() ? 0 : pid_t(std::atoi(t.c_str()));
}

std::string Sandbox::description() const {
  std::istringstream in(readFileOr(mod.file("module.prop")));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("description=", 0) == 0) return line.substr(12);
  return "";
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the clock, so even a zero timeout checks the condition once.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int procGid(pid_t pid) {
  // The Gid line lists several ids; atoi skips the tab and stops after the first, the real group
  // id.
  std::istringstream in(readFileOr("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Gid:", 0) == 0) return std::atoi(line.c_str() + 4);
  return -1;
}

// Signal 0 only tests for existence, and a zombie still passes that test, so the state letter is
// read too. The process name may itself contain a bracket, hence the search for the last one: in
// "12 (a) b) S" the state is two characters after it.
bool procAlive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string st = readFileOr("/proc/" + std::to_string(pid) + "/stat");
  auto p = st.rfind(')');
  return p != std::string::npos && p + 2 < st.size() && st[p + 2] != 'Z';
}

std::string iptablesSave(bool v6) {
  return runProc({v6 ? "/usr/sbin/ip6tables-save" : "/usr/sbin/iptables-save"}).out;
}

void addDefaultRoute() {
  // A veth pair (the dummy driver is not always there); nothing answers on it.
  runProc({"/usr/sbin/ip", "link", "add", "zv0", "type", "veth", "peer", "name", "zv1"});
  runProc({"/usr/sbin/ip", "addr", "add", "10.77.0.1/24", "dev", "zv0"});
  runProc({"/usr/sbin/ip", "link", "set", "zv0", "up"});
  runProc({"/usr/sbin/ip", "link", "set", "zv1", "up"});
  // The gateway lies inside the /24 given to zv0, which makes it reachable for the route.
  runProc({"/usr/sbin/ip", "route", "add", "default", "via", "10.77.0.2", "dev", "zv0"});
}

std::string curlAs(int uid, const std::string& url) {
  // The uid doubles as group id, and supplementary groups are dropped. The outer limit of 20 s
  // exceeds curl's own 5 s, so curl normally ends first.
  auto r = runProc({"/usr/bin/setpriv", "--reuid", std::to_string(uid), "--regid", std::to_string(uid),
                    "--clear-groups", "/usr/bin/curl", "-s", "-m", "5", url},
                   {}, "", 20);
  return r.exitCode == 0 ? r.out : "";
}

}  // namespace zelk::test
