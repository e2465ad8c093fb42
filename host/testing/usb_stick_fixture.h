// A USB stick for installer tests, made at test time inside the test's unit:
// a throw-away signing key and CA (the CA installed as the unit's production
// bundle), packages as gzip'ed tar archives holding a signed Version.der and
// their files, and directive files. Real openssl, tar and gzip, each run as
// an argument vector; nothing secret is kept in the tree.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lst_test_support.h"

extern char** environ;

namespace usb_testing {

// Runs argv[0] from the search path, its output discarded; true on exit 0.
inline bool Run(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using lst_test::ReadFile;
using lst_test::WriteFile;

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline bool MakeDirs(const std::string& path) { return Run({"mkdir", "-p", path}); }

// A CA and a signing certificate for S/MIME (EC keys: quick to make).
class SigningKeys {
 public:
  explicit SigningKeys(std::string dir = "/tmp/usb_keys") : m_dir(std::move(dir)) {}

  // Makes the keys and installs the CA as the production bundle at `bundle`.
  bool Create(const std::string& bundle) {
    if (!MakeDirs(m_dir)) return false;
    const std::string ext = P("ext.cnf");
    WriteFile(ext,
              "[signer]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=emailProtection\n");
    return Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", P("ca.key"), "-out", P("ca.pem"), "-days", "3650", "-subj", "/CN=Stick Test CA", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
           Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", P("signer.key"), "-out", P("signer.csr"), "-subj", "/CN=Stick Test Signer"}) &&
           Run({"openssl", "x509", "-req", "-in", P("signer.csr"), "-CA", P("ca.pem"), "-CAkey", P("ca.key"),
                "-CAcreateserial", "-days", "3650", "-extfile", ext, "-extensions", "signer", "-out",
                P("signer.pem")}) &&
           MakeDirs(bundle.substr(0, bundle.rfind('/'))) && Run({"cp", P("ca.pem"), bundle});
  }

  bool Sign(const std::string& inf, const std::string& der) const {
    return Run({"openssl", "smime", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", inf, "-signer",
                P("signer.pem"), "-inkey", P("signer.key"), "-out", der});
  }

 private:
  std::string P(const std::string& name) const { return m_dir + "/" + name; }
  std::string m_dir;
};

// The text of a Version.inf naming `files` ({name, size}).
inline std::string VersionInf(const std::string& kpn, const std::string& type,
                              const std::vector<std::pair<std::string, uint64_t>>& files) {
  std::string text = "Kelm Part Number = " + kpn + "\nVersion Number = 1.0\nType = " + type +
                     "\nVIN = \nESN = \nStart Date = 2020-01-01\nEnd Date = 2099-12-31\nPre-Script = \n"
                     "Post-Script = \nSave Location = /fs/images/\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    text += "File" + n + " = " + files[i].first + "\nFile" + n + " Hash Value = 00\nFile" + n +
            " Size = " + std::to_string(files[i].second) + "\n";
  }
  return text;
}

// A package at `path`: a gzip'ed tar archive holding Version.der (the signed
// `inf`) and `payload` bytes as "payload.bin"; without `signedInf` the
// archive holds no Version.der.
inline bool MakePackage(const SigningKeys& keys, const std::string& path, const std::string& inf,
                        const std::string& payload = "x", bool signedInf = true) {
  const std::string work = "/tmp/usb_pkg_work";
  if (!Run({"rm", "-rf", work}) || !MakeDirs(work)) return false;
  WriteFile(work + "/Version.inf", inf);
  WriteFile(work + "/payload.bin", payload);
  std::vector<std::string> tar = {"tar", "-czf", path, "-C", work, "payload.bin"};
  if (signedInf) {
    if (!keys.Sign(work + "/Version.inf", work + "/Version.der")) return false;
    tar.push_back("Version.der");
  }
  return MakeDirs(path.substr(0, path.rfind('/'))) && Run(tar);
}

}  // namespace usb_testing
