// The update plugin against a loopback HTTPS server: a test CA made with openssl, a throw-away
// signing key made with minisign, packages signed by the release helper, and manifests for a
// valid, an unsigned, a tampered, a foreign, a downgraded and a renamed package.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "morva/shell/updater.h"
#include "shell_fixture.h"

using namespace morva;
using shell::Json;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream closes before the function returns, so the server or a signing command sees
// the complete file.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Returns 0 only when the whole chain of commands succeeded; their output is dropped.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Turns each 3 bytes into 24 bits and writes them as four 6-bit characters, padding the last group
// with "=". For "Ma" the groups are 19, 22 and 4, which gives "TWE=".
std::string base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    // Without the casts, a byte of 0x80 or more would be negative where char is signed, and its
    // sign bits would overwrite the other bytes.
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // `i` now stands at the last multiple of three, so one or two bytes may remain; with none left,
  // neither branch runs.
  if (i + 1 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// Certificates, keys, signed packages and the server are made once and shared by all tests. Each
// test then writes the manifests it needs and builds an application that points at one of them, so
// the shared package files must not be changed by a test.
class Updater : public ::testing::Test {
 protected:
  // The order matters: keys before signatures, signatures before the server starts. A failed
  // ASSERT leaves the function early, so the later steps do not run on missing files.
  static void SetUpTestSuite() {
    dir = new test::TempDir();
    fs::path d = dir->path;
    // `www` is the folder handed to the server; keys, certificates and signatures are kept above
    // it.
    fs::create_directories(d / "www/downloads");
    // Test CA and a server certificate for 127.0.0.1 signed by it.
    ASSERT_EQ(sh("cd " + d.string() +
                 " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=morva-test-ca"
                 " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1"
                 " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
                 " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
                 " -extfile san.ext"),
              0);
    // Two throw-away signing keys: ours and a stranger's.
    ASSERT_EQ(sh("cd " + d.string() + " && minisign -G -W -p ours.pub -s ours.key && minisign -G -W -p other.pub -s other.key"), 0);
    package = std::string(300000, '\0');
    // A fixed pattern that varies from byte to byte, so a piece written to the wrong place can
    // show up in the comparison. For i = 1, 7919 >> 3 is 989, whose low byte is 221.
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 7919) >> 3);
    write(d / "www/pkg.bin", package);
    // The signature appears beside the package and is moved away at once, because signing with the
    // other key writes to the same name.
    ASSERT_EQ(sh("cd " + d.string() + " && " MORVA_SIGN_RELEASE " www/pkg.bin 0.6.0 ours.key && mv www/pkg.bin.minisig pkg.minisig"), 0);
    ASSERT_EQ(sh("cd " + d.string() + " && " MORVA_SIGN_RELEASE " www/pkg.bin 0.6.0 other.key && mv www/pkg.bin.minisig other.minisig"), 0);
    // The same bytes under another name, so that only the file name differs from what was signed.
    write(d / "www/renamed.bin", package);
    std::string tampered = package;
    // Flips a single bit and keeps the length, so only the signature can tell the difference.
    tampered[1000] ^= 1;
    write(d / "www/tampered.bin", tampered);

    // The child's standard output becomes the write end of this pipe, and the parent reads the
    // server's port from the other end.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    server = fork();
    if (server == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(MORVA_PYTHON, MORVA_PYTHON, MORVA_HTTPS_SERVER, (d / "www").c_str(), (d / "server.pem").c_str(),
            (d / "server.key").c_str(), nullptr);
      // Reached only when exec failed. _exit ends the copy without running the test program's own
      // cleanup, and the parent then reads end of file instead of a port.
      _exit(127);
    }
    // The parent has to give up its copy of the write end, or the read below would never see end
    // of file if the child died without printing.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[32] = {};
    // Waits until the server has printed its first line, so no sleep is needed before the port is
    // known.
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    port = std::atoi(line);
    // atoi gives 0 for text that is no number, which is refused here.
    ASSERT_GT(port, 0);
  }

  static void TearDownTestSuite() {
    // `server` is -1 when setup stopped before the fork or the fork failed, and kill(-1) would
    // signal every process this user may signal.
    if (server > 0) {
      kill(server, SIGTERM);
      // Collects the ended child, so the server is gone before the folder it serves is deleted.
      waitpid(server, nullptr, 0);
    }
    delete dir;
  }

  // The address has to be the one in the certificate's subjectAltName, or the host check fails.
  std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port) + path; }

  // A manifest naming `file`, signed with `signature` (the .minisig text, or empty for none).
  void manifest(const std::string& name, const std::string& version, const std::string& file, const std::string& signature) {
    // Only the platform the test runs on is listed. An empty signature is still written as a
    // field, not left out.
    Json m = {{"version", version},
              {"notes", "Faster sync"},
              {"pub_date", "2026-12-01T10:00:00Z"},
              {"platforms", {{shell::updater::platform_key(), {{"url", url("/" + file)}, {"signature", signature}}}}}};
    write(dir->path / "www/downloads" / name, m.dump());
  }

  // The default limits of 1 MiB and 30 seconds leave room for the 300000-byte package, so a test
  // that is not about limits can leave them alone.
  std::unique_ptr<test::MockApp> app_for(const std::string& manifest_name, std::uint64_t max_package_bytes = 1 << 20,
                                         long stall_ms = 30000) {
    auto ctx = config::build_app_context(shell::AssetTable());
    ctx.config.updater.max_package_bytes = max_package_bytes;
    ctx.config.updater.stall_ms = stall_ms;
    ctx.config.updater.endpoints = {url("/downloads/" + manifest_name)};
    // The setting takes the whole text of the public key file in base64, the same form the
    // signatures in the manifests have.
    ctx.config.updater.pubkey = base64(read(dir->path / "ours.pub"));
    // The server's certificate is signed by the test CA, which the system does not know, so the
    // application has to be told about it.
    ctx.config.updater.extra_ca_file = (dir->path / "ca.pem").string();
    // The name follows the manifest, so each case can tell whether its own package was installed.
    ctx.config.updater.install_path = (dir->path / ("installed-" + manifest_name)).string();
    return std::make_unique<test::MockApp>(shell::Builder(), std::move(ctx));
  }

  // Static, because GoogleTest makes a new fixture object for each test while these have to last
  // for the whole suite.
  static inline test::TempDir* dir = nullptr;
  static inline pid_t server = -1;
  static inline int port = 0;
  static inline std::string package;
};

TEST_F(Updater, AValidPackageIsDownloadedVerifiedAndInstalledWithProgress) {
  manifest("latest.json", "0.6.0", "pkg.bin", base64(read(dir->path / "pkg.minisig")));
  auto m = app_for("latest.json");
  auto found = m->call("plugin:updater|check", {{"timeout", 30000}});
  ASSERT_EQ(found.kind, shell::Response::Kind::Json) << found.json_text;
  Json handle = Json::parse(found.json_text);
  EXPECT_EQ(handle["version"], "0.6.0");
  // The version the application context gives itself; what counts as newer in the other tests is
  // measured against it.
  EXPECT_EQ(handle["currentVersion"], "0.5.0");
  EXPECT_EQ(handle["body"], "Faster sync");
  EXPECT_EQ(handle["date"], "2026-12-01T10:00:00Z");
  // The channel number 9 is made up by the test, and the loop at the end expects it on every
  // message.
  auto done = m->call("plugin:updater|download_and_install", {{"rid", handle["rid"]}, {"onEvent", {{"__morvaChannel", 9}}}});
  ASSERT_EQ(done.kind, shell::Response::Kind::Json) << done.json_text;
  EXPECT_EQ(read(dir->path / "installed-latest.json"), package);
  auto messages = m->rt->channel_messages();
  // The least possible is one Started, one Progress and one Finished.
  ASSERT_GE(messages.size(), 3u);
  Json first = Json::parse(messages.front().second);
  EXPECT_EQ(first["event"], "Started");
  EXPECT_EQ(first["data"]["contentLength"], package.size());
  std::size_t received = 0;
  // Skips the first and the last message, which are checked on their own. The chunk lengths in
  // between must add up to the full package.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    Json e = Json::parse(messages[i].second);
    EXPECT_EQ(e["event"], "Progress");
    received += e["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(Json::parse(messages.back().second)["event"], "Finished");
  for (const auto& [channel, _] : messages) EXPECT_EQ(channel, 9u);
}

TEST_F(Updater, UnsignedTamperedAndForeignPackagesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::string file;
    std::string signature;
    const char* error;
  } cases[] = {
      {"unsigned.json", "pkg.bin", "", "no url or signature"},
      {"tampered.json", "tampered.bin", base64(read(dir->path / "pkg.minisig")), "does not match its signature"},
      {"foreign.json", "pkg.bin", base64(read(dir->path / "other.minisig")), "signed with another key"},
  };
  // Each manifest offers 0.7.0, newer than the running 0.5.0, so a refusal cannot come from the
  // version comparison.
  for (const auto& c : cases) {
    manifest(c.name, "0.7.0", c.file, c.signature);
    auto m = app_for(c.name);
    auto found = m->call("plugin:updater|check", Json::object());
    Json rid = nullptr;
    // A bad package may be refused by the check already, or only once it is downloaded; either is
    // accepted as long as the expected reason is given.
    if (found.kind == shell::Response::Kind::Json) {
      rid = Json::parse(found.json_text)["rid"];
      auto done = m->call("plugin:updater|download_and_install", {{"rid", rid}});
      ASSERT_EQ(done.kind, shell::Response::Kind::Error) << c.name;
      EXPECT_NE(done.json_text.find(c.error), std::string::npos) << c.name << ": " << done.json_text;
    } else {
      EXPECT_NE(found.json_text.find(c.error), std::string::npos) << c.name << ": " << found.json_text;
    }
    EXPECT_FALSE(fs::exists(dir->path / (std::string("installed-") + c.name))) << c.name;
  }
}

// The signature covers the trusted comment, and the comment names version and file: a validly
// signed package offered under another version or name is refused before anything is kept.
TEST_F(Updater, APackageIsInstalledOnlyUnderTheVersionAndNameItWasSignedFor) {
  struct Case {
    const char* name;
    const char* version;
    const char* file;
    const char* error;
  } cases[] = {
      {"downgrade.json", "0.7.0", "pkg.bin", "the signed comment names version `0.6.0`, the release is version `0.7.0`"},
      {"renamed.json", "0.6.0", "renamed.bin", "the signed comment names file `pkg.bin`, the release's file is `renamed.bin`"},
  };
  // The signature itself is valid in both cases and the check finds a release, so the refusal has
  // to come from comparing the signed comment with the manifest.
  for (const auto& c : cases) {
    manifest(c.name, c.version, c.file, base64(read(dir->path / "pkg.minisig")));
    auto m = app_for(c.name);
    auto found = m->call("plugin:updater|check", Json::object());
    ASSERT_EQ(found.kind, shell::Response::Kind::Json) << found.json_text;
    auto done = m->call("plugin:updater|download_and_install", {{"rid", Json::parse(found.json_text)["rid"]}});
    ASSERT_EQ(done.kind, shell::Response::Kind::Error) << c.name;
    EXPECT_NE(done.json_text.find(c.error), std::string::npos) << done.json_text;
    EXPECT_FALSE(fs::exists(dir->path / (std::string("installed-") + c.name))) << c.name;
  }
  // Downloads in progress carry ".download-" in their name; none may be left beside the install
  // path after a refusal.
  for (const auto& e : fs::directory_iterator(dir->path))
    EXPECT_EQ(e.path().filename().string().find(".download-"), std::string::npos) << e.path();
}

TEST_F(Updater, PageHeadersWithControlCharactersAreRefused) {
  manifest("latest.json", "0.6.0", "pkg.bin", base64(read(dir->path / "pkg.minisig")));
  auto m = app_for("latest.json");
  // The bad headers cover a line break inside a value, one at its end, one inside a name, and a
  // space in a name.
  for (Json headers : {Json{{"X-A", "1\r\nX-Injected: 2"}}, Json{{"X-A", "1\n"}}, Json{{"X-A\r\nX-B", "1"}},
                       Json{{"X A", "1"}}}) {
    auto r = m->call("plugin:updater|check", {{"headers", headers}});
    ASSERT_EQ(r.kind, shell::Response::Kind::Error) << headers.dump();
    EXPECT_NE(r.json_text.find("invalid args `headers` for command `plugin:updater|check`"), std::string::npos)
        << r.json_text;
  }
  // A tab is a control character too, but it is permitted inside a header value.
  EXPECT_EQ(m->call("plugin:updater|check", {{"headers", {{"X-A", "tab\tok"}}}}).kind, shell::Response::Kind::Json);
}

TEST_F(Updater, OversizedAndStalledDownloadsFail) {
  struct Case {
    const char* name;
    std::string url;
    std::uint64_t cap;
    long stall_ms;
    const char* error;
  } cases[] = {
      {"capped.json", "pkg.bin", 100000, 30000, "larger than 100000 bytes"},  // a known length above the cap
      {"endless.json", "endless", 1 << 20, 30000, "larger than 1048576 bytes"},
      {"stall.json", "stall", 1 << 20, 1000, "too slow"},
  };
  // `pkg.bin` has 300000 bytes against a cap of 100000, while `endless` runs into 1 << 20 =
  // 1048576. The stall case lowers its limit to 1000 ms, so it does not have to wait out the
  // default 30 seconds.
  for (const auto& c : cases) {
    manifest(c.name, "0.6.0", c.url, base64(read(dir->path / "pkg.minisig")));
    auto m = app_for(c.name, c.cap, c.stall_ms);
    auto found = m->call("plugin:updater|check", Json::object());
    ASSERT_EQ(found.kind, shell::Response::Kind::Json) << found.json_text;
    // Downloads without installing, since the limits apply to the transfer itself.
    auto done = m->call("plugin:updater|download", {{"rid", Json::parse(found.json_text)["rid"]}});
    ASSERT_EQ(done.kind, shell::Response::Kind::Error) << c.name;
    EXPECT_NE(done.json_text.find(c.error), std::string::npos) << c.name << ": " << done.json_text;
  }
  for (const auto& e : fs::directory_iterator(dir->path))
    EXPECT_EQ(e.path().filename().string().find(".download-"), std::string::npos) << e.path();
}

TEST(UpdaterComment, NamesTheVersionAndTheFile) {
  using shell::updater::check_release_comment;
  EXPECT_TRUE(check_release_comment("timestamp:1 version:0.6.0 file:morva.bin", "0.6.0", "morva.bin"));
  EXPECT_FALSE(check_release_comment("version:0.6.0", "0.6.0", "morva.bin"));
  EXPECT_FALSE(check_release_comment("version:0.6.0.1 file:morva.bin", "0.6.0", "morva.bin"));
  EXPECT_FALSE(check_release_comment("timestamp:1\tfile:morva.bin", "0.6.0", "morva.bin"));
  EXPECT_FALSE(check_release_comment("", "0.6.0", "morva.bin"));
}

// Both manifests carry a valid signature, so the version alone decides: 0.5.0 equals the running
// version and 0.4.9 is below it. The answer is JSON null, not an error.
TEST_F(Updater, NoNewerReleaseAnswersNull) {
  manifest("same.json", "0.5.0", "pkg.bin", base64(read(dir->path / "pkg.minisig")));
  manifest("older.json", "0.4.9", "pkg.bin", base64(read(dir->path / "pkg.minisig")));
  EXPECT_EQ(app_for("same.json")->call("plugin:updater|check", Json::object()).json_text, "null");
  EXPECT_EQ(app_for("older.json")->call("plugin:updater|check", Json::object()).json_text, "null");
}

TEST_F(Updater, OnlyHttpsWithATrustedCertificateIsFetched) {
  manifest("latest.json", "0.6.0", "pkg.bin", base64(read(dir->path / "pkg.minisig")));
  auto untrusted = app_for("latest.json");
  auto ctx = config::build_app_context(shell::AssetTable());
  ctx.config.updater.endpoints = {url("/downloads/latest.json")};  // system store only: the test CA is unknown
  test::MockApp m(shell::Builder(), std::move(ctx));
  auto r = m.call("plugin:updater|check", Json::object());
  EXPECT_EQ(r.kind, shell::Response::Kind::Error);
  auto plain = shell::updater::https_get("http://127.0.0.1:" + std::to_string(port) + "/downloads/latest.json", {});
  ASSERT_FALSE(plain);
  // The text matters here: the server speaks TLS, so a plain request could fail anyway, and only
  // the message shows that the scheme was refused.
  EXPECT_NE(plain.error().find("only HTTPS"), std::string::npos);
}

// Parts compare as numbers, so 0.5.10 is newer than 0.5.9 although it sorts before it as text. A
// pre-release is older than its release, alpha is older than beta, and a leading "v" is ignored.
TEST(UpdaterVersions, ComparesSemanticVersions) {
  using shell::updater::is_newer;
  EXPECT_TRUE(is_newer("0.6.0", "0.5.0"));
  EXPECT_TRUE(is_newer("0.5.10", "0.5.9"));
  EXPECT_TRUE(is_newer("1.0.0", "1.0.0-beta.2"));
  EXPECT_TRUE(is_newer("v0.5.1", "0.5.0"));
  EXPECT_FALSE(is_newer("0.5.0", "0.5.0"));
  EXPECT_FALSE(is_newer("1.0.0-beta.2", "1.0.0"));
  EXPECT_FALSE(is_newer("1.0.0-alpha", "1.0.0-beta"));
}

}  // namespace
