// Test packages made at run time (see package_maker.h).
#include "package_maker.h"

#include "unit/host_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace testing_support {
namespace {

// Returns false in each case, so a caller can record the reason and leave in one statement; a null
// error pointer just drops the reason.
bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // Flushing before the test brings out write errors that would otherwise stay hidden in the
  // stream's buffer.
  return static_cast<bool>(out.flush());
}

// When the file cannot be opened, the caller's string is left untouched.
bool ReadFile(const std::string& path, std::string* data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *data = ss.str();
  return true;
}

// A path that already exists counts as success, which lets Create and MakeParents run over folders
// made earlier.
bool MakeDir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// Makes each folder above the last slash, outermost first; the search starts at 1 to skip the root
// slash. For /fs/mp/ca.pem it makes /fs and then /fs/mp, and leaves the last name to the caller.
bool MakeParents(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    if (!MakeDir(path.substr(0, at))) return false;
  }
  return true;
}

// With -f, a missing path is no error, so this can also run before the folder was ever made.
bool RemoveTree(const std::string& path) { return RunProgram({"rm", "-rf", "--", path}); }

}  // namespace

bool RunProgram(const std::vector<std::string>& argv, std::string* out) { return hostproc::Run(argv, out); }

// The steps build on each other's files: the CA key and certificate come first, then the signer's
// key and request, and last the certificate the CA issues for that request. Sign and InstallTrust
// read the results from the same folder, so Create must have succeeded before either is used.
bool PackageSigner::Create(std::string* error) {
  if (!MakeDir(m_dir)) return Fail(error, "cannot make " + m_dir);
  // The signer's extensions go into a file because they are handed to the issuing step through
  // -extfile; they mark the certificate as a non-CA one for signing mail.
  const std::string ext = m_dir + "/signer.ext";
  if (!WriteFile(ext, "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                      "extendedKeyUsage=emailProtection\n"))
    return Fail(error, "cannot write " + ext);
  // The -nodes option leaves the key without a passphrase, so neither this step nor a later
  // signature stops to ask for one.
  if (!RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", m_dir + "/ca.key", "-out",
                   m_dir + "/ca.pem", "-days", "3650", "-subj", "/CN=Koru Test Package CA", "-addext",
                   "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
    return Fail(error, "openssl could not make the CA");
  if (!RunProgram({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", m_dir + "/signer.key",
                   "-out", m_dir + "/signer.csr", "-subj", "/CN=Koru Test Package Signer"}))
    return Fail(error, "openssl could not make the signer's request");
  if (!RunProgram({"openssl", "x509", "-req", "-in", m_dir + "/signer.csr", "-CA", m_dir + "/ca.pem", "-CAkey",
                   m_dir + "/ca.key", "-CAcreateserial", "-days", "3650", "-extfile", ext, "-out",
                   m_dir + "/signer.pem"}))
    return Fail(error, "openssl could not issue the signer");
  return true;
}

bool PackageSigner::InstallTrust(const std::string& bundlePath) const {
  std::string pem;
  // The short-circuit order reads the certificate first, so a missing CA leaves the target path
  // untouched.
  return ReadFile(m_dir + "/ca.pem", &pem) && MakeParents(bundlePath) && WriteFile(bundlePath, pem);
}

bool PackageSigner::Sign(const std::string& inf, const std::string& der) const {
  // Without -binary, openssl would turn line ends into CRLF, and the signed content would differ
  // from the file given.
  return RunProgram({"openssl", "smime", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", inf, "-signer",
                     m_dir + "/signer.pem", "-inkey", m_dir + "/signer.key", "-out", der});
}

// Hashes through a temporary file and the sha256sum program. An empty string means that a step
// failed.
std::string Sha256Text(const std::string& data) {
  char name[] = "/tmp/koru_sha_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return "";
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  close(fd);
  std::string out;
  ok = ok && RunProgram({"sha256sum", name}, &out);
  unlink(name);
  // sha256sum prints the digest, blanks and the file name, so the text up to the first blank is
  // the digest.
  return ok ? out.substr(0, out.find(' ')) : "";
}

std::string VersionInfText(const PackageSpec& spec) {
  std::ostringstream inf;
  inf << "Kelm Part Number = " << spec.kpn << "\n"
      << "Version Number = " << spec.version << "\n"
      << "Type = " << spec.type << "\n"
      << "VIN = " << spec.vin << "\n"
      << "ESN = " << spec.esn << "\n"
      << "Start Date = " << spec.startDate << "\n"
      << "End Date = " << spec.endDate << "\n"
      << "Pre-Script = " << spec.preScript << "\n"
      << "Post-Script = " << spec.postScript << "\n"
      << "Save Location = " << spec.saveLocation << "\n";
  int n = 0;
  for (const auto& f : spec.files) {
    // Unlisted files use up no number: with the second of three unlisted, the others become File1
    // and File2.
    if (!f.listed) continue;
    ++n;
    inf << "File" << n << " = " << f.name << "\n";
    // emptyHash wins over a given hash text, and the real digest is computed only when neither is
    // set. The size below still comes from the content, so a test can falsify the hash alone.
    inf << "File" << n << " Hash Value = " << (f.emptyHash ? "" : f.hash.empty() ? Sha256Text(f.content) : f.hash)
        << "\n";
    inf << "File" << n << " Size = " << f.content.size() << "\n";
  }
  inf << spec.extraInf;
  return inf.str();
}

bool TarGzBytes(const std::vector<PackageFile>& files, const std::string& work, std::string* bytes,
                std::string* error) {
  RemoveTree(work);
  // The files get a folder of their own, so the archive being written beside it does not end up
  // inside itself. No subfolders are made in it, so a file name with a slash in it fails to be
  // written.
  const std::string content = work + "/content";
  if (!MakeDir(work) || !MakeDir(content)) return Fail(error, "cannot make " + work);
  std::vector<std::string> tar = {"tar", "-czf", work + "/out.tar.gz", "-C", content, "--"};
  for (const auto& f : files) {
    if (!WriteFile(content + "/" + f.name, f.content)) return Fail(error, "cannot write " + f.name);
    tar.push_back(f.name);
  }
  // The archive must be read into memory before the scratch folder that holds it is removed.
  bool ok = RunProgram(tar) && ReadFile(work + "/out.tar.gz", bytes);
  RemoveTree(work);
  return ok ? true : Fail(error, "tar failed in " + work);
}

bool MakePackage(const PackageSigner& signer, const PackageSpec& spec, const std::string& archive,
                 std::string* error) {
  const std::string work = archive + ".work";
  // Clears what an earlier run may have left, since the early error returns below do not reach the
  // final removal.
  RemoveTree(work);
  const std::string content = work + "/content";
  if (!MakeDir(work) || !MakeDir(content)) return Fail(error, "cannot make " + work);
  std::vector<std::string> tar = {"tar", "-czf", archive, "-C", content, "--"};
  if (spec.withVersionDer) {
    // The plain Version.inf stays outside the content folder, so only its signed form is packed.
    // The tar arguments follow the order of push_back, which puts Version.der first.
    if (!WriteFile(work + "/Version.inf", VersionInfText(spec))) return Fail(error, "cannot write the Version.inf");
    if (!signer.Sign(work + "/Version.inf", content + "/Version.der")) return Fail(error, "openssl could not sign");
    tar.push_back("Version.der");
  }
  for (const auto& f : spec.files) {
    if (!WriteFile(content + "/" + f.name, f.content)) return Fail(error, "cannot write " + f.name);
    tar.push_back(f.name);
  }
  bool ok = RunProgram(tar);
  RemoveTree(work);
  return ok ? true : Fail(error, "tar could not write " + archive);
}

PackageSpec ApplicationPackage(const std::string& kpn, const std::string& version, const std::string& appText,
                               const std::string& work, std::string* appsArchive) {
  PackageSpec spec;
  spec.kpn = kpn;
  spec.version = version;
  spec.type = "Application";
  spec.saveLocation = "/fs/mp/";
  std::string apps;
  TarGzBytes({{"app.txt", appText}}, work, &apps);
  // The caller gets the same bytes that go into the package, so it can compare them with what an
  // installation wrote.
  if (appsArchive) *appsArchive = apps;
  spec.files = {{"apps.tar.gz", apps}, {"QNX-IFS", "IFS of " + kpn + " " + version}, {"MLO", "MLO of " + kpn}};
  return spec;
}

PackageSpec ImagePackage(const std::string& kpn, const std::string& type,
                         const std::vector<std::pair<std::string, std::string>>& images) {
  PackageSpec spec;
  spec.kpn = kpn;
  spec.type = type;
  spec.saveLocation = "/fs/images/";
  // Only name and content are given, so the defaults hold: each image is listed, with its computed
  // hash.
  for (const auto& image : images) spec.files.push_back({image.first, image.second});
  return spec;
}

}  // namespace testing_support
