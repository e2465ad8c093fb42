// Test packages of the installation engine, made at run time: a throw-away
// CA and signer (openssl command line), a Version.inf listing the package's
// files with their sizes and SHA-256 texts, signed into "Version.der", and
// everything packed with tar and gzip. Nothing secret is kept anywhere but
// in the signer's own folder.
//
// Used by the tests, the simulated car and scripts/make-stick.sh (through
// the command koru_make_package). Every program runs as an argument vector,
// so folder and file names may hold blanks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Runs argv (found on the search path) without a shell; its standard output
// goes to `out` when given, else is dropped with its standard error. true
// when it exited with 0.
bool RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr);

// A signing authority of its own: a self-signed root CA and one S/MIME
// signer it issued, in `dir`.
class PackageSigner {
 public:
  explicit PackageSigner(std::string dir) : m_dir(std::move(dir)) {}

  // Makes the folder (parents must exist), the CA and the signer. false,
  // with the reason in `error`, when a step failed.
  bool Create(std::string* error = nullptr);
  // Writes the CA certificate as the CA bundle at `bundlePath` (e.g. the
  // unit's "/fs/mp/usr/share/kelm_prod_ca_certs.pem"), making its folder.
  bool InstallTrust(const std::string& bundlePath) const;
  // Signs `inf` into the DER file `der` (PKCS#7, content attached, the
  // signer's certificate only).
  bool Sign(const std::string& inf, const std::string& der) const;

  const std::string& Dir() const { return m_dir; }

 private:
  std::string m_dir;
};

// One file of a package.
struct PackageFile {
  std::string name;
  std::string content;
  bool listed = true;      // named in the Version.inf (with size and hash)
  std::string hash;        // hash text to list; empty: the file's SHA-256
  bool emptyHash = false;  // list the file without a hash text
};

// What a package holds and what its Version.inf says.
struct PackageSpec {
  std::string kpn;
  std::string version = "1.0";
  std::string type = "Application";
  std::string saveLocation = "/fs/mp/";
  std::string vin, esn, startDate, endDate;
  std::string preScript, postScript;  // names of files of the package
  std::vector<PackageFile> files;
  bool withVersionDer = true;  // false: no "Version.der" in the archive
  std::string extraInf;        // lines appended to the Version.inf as they are
};

// SHA-256 of `data` as 64 lower-case hex digits.
std::string Sha256Text(const std::string& data);

// The Version.inf text of `spec`.
std::string VersionInfText(const PackageSpec& spec);

// Packs `files` (name -> content) into a gzip'ed tar archive and returns
// its bytes; `work` is a scratch folder (made, then removed).
bool TarGzBytes(const std::vector<PackageFile>& files, const std::string& work, std::string* bytes,
                std::string* error = nullptr);

// Writes the package archive `archive` ("Version.der" first, then the files
// in order). false, with the reason in `error`, when a step failed.
bool MakePackage(const PackageSigner& signer, const PackageSpec& spec, const std::string& archive,
                 std::string* error = nullptr);

// An application package: "apps.tar.gz" (holding "app.txt" = `appText`),
// "QNX-IFS" and "MLO", all listed. `appsArchive` receives the bytes of
// "apps.tar.gz" (what the partition writer writes). Needs a scratch folder.
PackageSpec ApplicationPackage(const std::string& kpn, const std::string& version, const std::string& appText,
                               const std::string& work, std::string* appsArchive = nullptr);

// An image package of `type` ("Map", "Voice", "Gracenotes", ...) with the
// given image files (name -> content), all listed, save location
// "/fs/images/".
PackageSpec ImagePackage(const std::string& kpn, const std::string& type,
                         const std::vector<std::pair<std::string, std::string>>& images);

}  // namespace testing_support
