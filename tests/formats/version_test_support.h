// Helpers of the version-file tests: running commands, reading and writing
// files, and a test PKI made with the openssl command line at test time
// (nothing secret is kept in the tree).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace versiontest {

// Runs a shell command quietly; true when it exited with 0.
inline bool Sh(const std::string& command) {
  // The parentheses make the redirection cover the whole command: in "cd x && openssl ..." it
  // would otherwise silence only the last part.
  std::string quiet = "(" + command + ") >/dev/null 2>&1";
  // system() returns a wait status, so a shell that could not be started (-1) or a non-zero exit
  // both give false.
  return system(quiet.c_str()) == 0;
}

// Standard output of a shell command.
inline std::string ShOut(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A pipe that cannot be opened gives the same empty string as a command that prints nothing.
  if (!pipe) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// The hash that sha256sum prints for a file.
inline std::string Sha256sum(const std::string& path) {
  std::string out = ShOut("sha256sum '" + path + "'");
  // The hash ends at the first space. With no output find() gives npos, and the result is an empty
  // string.
  return out.substr(0, out.find(' '));
}

// Replaces earlier content. The stream is flushed and closed on return, so a command started next
// sees the data.
inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A file that cannot be opened reads as an empty string, the same as an empty file; Bundle builds
// on that.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// access() follows symbolic links, so a link whose target is gone counts as absent.
inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The same size and seed give the same bytes on each run, because the mt19937 sequence is fixed by
// the C++ standard.
inline std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen() & 0xFF);
  return data;
}

// With -p an existing directory is no error and missing parents are created too.
inline void MakeDirs(const std::string& path) { Sh("mkdir -p '" + path + "'"); }

// Names in a directory other than "." and "..", in listing order.
inline std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  // -f turns sorting off, so names come in the order the directory returns them; into a pipe ls
  // writes one name per line.
  std::string out = ShOut("ls -f -a '" + dir + "'");
  std::stringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) {
    if (line != "." && line != ".." && !line.empty()) names.push_back(line);
  }
  return names;
}

// A test PKI under `dir`:
//   prod_root -> prod_int -> signer (S/MIME), tls_signer (server auth only)
//   dev_root -> dev_signer
//   other_root -> other_signer (an unrelated CA)
//   time_root (valid 2019-2040) -> old_signer (valid 2020-2021, expired),
//                                  early_signer (valid from 2018, before its CA)
class Pki {
 public:
  // Only stores the path; nothing is written before Create() runs.
  explicit Pki(const std::string& dir = "/tmp/pki") : m_dir(dir) {}

  const std::string& Dir() const { return m_dir; }
  std::string P(const std::string& name) const { return m_dir + "/" + name; }

  // Issuers come before the certificates they sign, and the two config files before the commands
  // that read them. After the first failure, ok short-circuits the remaining openssl steps and the
  // result is false.
  bool Create() {
    MakeDirs(m_dir);
    // pathlen:0 lets prod_int sign end certificates but no further CA. signer_ext and tls_ext
    // differ only in extendedKeyUsage, so a test can single out the purpose check.
    WriteFile(P("ext.cnf"),
              "[int_ext]\nbasicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
              "[signer_ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=emailProtection\n"
              "[tls_ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\n"
              "[root_ext]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    // The paths are relative, so "openssl ca" has to run inside m_dir. The policy asks for nothing
    // but a common name, which is all the requests here carry.
    WriteFile(P("ca.cnf"),
              "[ca]\ndefault_ca = tca\n[tca]\ndir = .\ndatabase = index.txt\nnew_certs_dir = .\n"
              "serial = serial\ndefault_md = sha256\npolicy = pol\nunique_subject = no\n"
              "[pol]\ncommonName = supplied\n");
    const std::string cd = "cd '" + m_dir + "' && ";
    bool ok = true;
    ok = ok && Root("prod_root", "Test Prod Root");
    ok = ok && Root("dev_root", "Test Dev Root");
    ok = ok && Root("other_root", "Test Other Root");
    // One key serves all the signer certificates, which is why Sign() can always pass signer.key.
    // It must exist before the first Issue() that names it, since Issue() does not create it.
    ok = ok && Sh(cd + "openssl genrsa -out signer.key 2048");
    ok = ok && Issue("prod_int", "Test Prod Intermediate", "prod_root", "int_ext", "prod_int.key");
    ok = ok && Issue("signer", "Test Signer", "prod_int", "signer_ext", "signer.key");
    ok = ok && Issue("tls_signer", "Test TLS Signer", "prod_int", "tls_ext", "signer.key");
    ok = ok && Issue("dev_signer", "Test Dev Signer", "dev_root", "signer_ext", "signer.key");
    ok = ok && Issue("other_signer", "Test Other Signer", "other_root", "signer_ext", "signer.key");
    // Certificates with chosen validity, through the CA command.
    ok = ok && Sh(cd + "touch index.txt && echo 01 > serial");
    // Root() counts validity in days from now, so a fixed window takes a request that "openssl ca"
    // then signs with explicit dates.
    ok = ok && Sh(cd + "openssl req -new -newkey rsa:2048 -nodes -keyout time_root.key -out time_root.csr "
                       "-subj '/CN=Test Time Root'");
    ok = ok && Sh(cd + "openssl ca -batch -config ca.cnf -selfsign -keyfile time_root.key -in time_root.csr "
                       "-startdate 20190101000000Z -enddate 20400101000000Z -extfile ext.cnf -extensions root_ext "
                       "-out time_root.pem");
    // This window lies wholly inside that of time_root, so the signer has expired while its CA has
    // not.
    ok = ok && Dated("old_signer", "Test Old Signer", "20200101000000Z", "20210101000000Z");
    // Starts a year before time_root does: in mid-2018 the signer is within its dates but its
    // issuer is not.
    ok = ok && Dated("early_signer", "Test Early Signer", "20180101000000Z", "20300101000000Z");
    return ok;
  }

  // Signs `inf` into `der` with the given signer certificate; `extra` adds
  // openssl smime options (e.g. "-certfile prod_int.pem", "-nocerts").
  bool Sign(const std::string& inf, const std::string& der, const std::string& signer, const std::string& extra = "",
            bool attached = true) const {
    // The cd comes first, so relative paths in inf and der are taken from m_dir. -binary keeps
    // openssl from converting line ends, and -nodetach puts the content inside the signature;
    // without it the signature is detached.
    return Sh("cd '" + m_dir + "' && openssl smime -sign -binary " + (attached ? "-nodetach " : "") +
              "-outform DER -in '" + inf + "' -signer " + signer + ".pem -inkey signer.key " + extra + " -out '" +
              der + "'");
  }

  // Concatenates certificates (PEM) into a bundle file.
  bool Bundle(const std::string& target, const std::vector<std::string>& certs) const {
    std::string data;
    // Certificates keep the order of the list; a name without a file adds nothing, so the result
    // is false only if nothing at all was read.
    for (const auto& c : certs) data += ReadFile(P(c + ".pem"));
    WriteFile(target, data);
    return !data.empty();
  }

 private:
  // Self-signed and valid from now for 3650 days; -nodes leaves the key unencrypted so later
  // commands run without a prompt.
  bool Root(const std::string& name, const std::string& cn) {
    return Sh("cd '" + m_dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name + ".key -out " +
              name + ".pem -days 3650 -subj '/CN=" + cn +
              "' -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
  }
  bool Issue(const std::string& name, const std::string& cn, const std::string& ca, const std::string& ext,
             const std::string& key) {
    const std::string cd = "cd '" + m_dir + "' && ";
    // Any key name but the shared signer.key gets a fresh key here, as prod_int.key does.
    if (key != "signer.key" && !Sh(cd + "openssl genrsa -out " + key + " 2048")) return false;
    // The extensions come from the named section of ext.cnf, not from the request. The CA's .pem
    // and .key must already exist.
    return Sh(cd + "openssl req -new -key " + key + " -out " + name + ".csr -subj '/CN=" + cn + "'") &&
           Sh(cd + "openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
              ".key -CAcreateserial -days 365 -extfile ext.cnf -extensions " + ext + " -out " + name + ".pem");
  }
  // Always issued by time_root for signer.key, with dates written as YYYYMMDDHHMMSSZ.
  bool Dated(const std::string& name, const std::string& cn, const std::string& start, const std::string& end) {
    const std::string cd = "cd '" + m_dir + "' && ";
    return Sh(cd + "openssl req -new -key signer.key -out " + name + ".csr -subj '/CN=" + cn + "'") &&
           Sh(cd + "openssl ca -batch -config ca.cnf -keyfile time_root.key -cert time_root.pem -in " + name +
              ".csr -startdate " + start + " -enddate " + end + " -extfile ext.cnf -extensions signer_ext -out " +
              name + ".pem");
  }

  // The openssl commands change into this directory first, which lets them use bare file names.
  std::string m_dir;
};

}  // namespace versiontest
