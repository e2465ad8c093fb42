// Writes a demo USB stick (scripts/make-stick.sh calls it):
//   koru_make_stick OUTDIR [--image-mib N] [--vin VIN]
// OUTDIR/install.lst names two packages in OUTDIR/ZellDepot/: an
// application (its archive, IFS and MLO) and a voice image ("voice_new.img",
// staged under that name until the boot takes it) of N MiB (default: 64 KiB). Both are signed by a throw-away CA made for this stick alone;
// its certificate is OUTDIR/demo-ca.pem (for `koru_unit trust`), its keys
// are removed once the packages are signed. With --vin the stick is a
// factory provisioning stick instead: its only directive file is
// OUTDIR/VIN.lst, whose section names that VIN.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "package_maker.h"

using testing_support::ApplicationPackage;
using testing_support::ImagePackage;
using testing_support::MakePackage;
using testing_support::PackageSigner;
using testing_support::PackageSpec;
using testing_support::RunProgram;

namespace {

constexpr const char* kAppKpn = "KPN-DEMO-APP";
constexpr const char* kVoiceKpn = "KPN-DEMO-VOICE";
constexpr const char* kVersion = "2.0";

int Usage() {
  fprintf(stderr, "usage: koru_make_stick OUTDIR [--image-mib N] [--vin VIN]\n");
  return 2;
}

// Image bytes that do not compress away, so that a large stick costs what
// a real one does to copy and hash.
std::string ImageBytes(size_t size) {
  std::string bytes(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<char>(x);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string out = argv[1];
  size_t imageBytes = 64 * 1024;
  std::string vin;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--image-mib") == 0 && i + 1 < argc) {
      char* end = nullptr;
      unsigned long mib = strtoul(argv[++i], &end, 10);
      if (!end || *end || mib == 0) return Usage();
      imageBytes = static_cast<size_t>(mib) << 20;
    } else if (strcmp(argv[i], "--vin") == 0 && i + 1 < argc) {
      vin = argv[++i];
      // The VIN names the directive file: letters and digits only.
      bool plain = !vin.empty() && vin.size() <= 17;
      for (char c : vin) plain = plain && isalnum(static_cast<unsigned char>(c));
      if (!plain) {
        fprintf(stderr, "koru_make_stick: a VIN is 1 to 17 letters and digits, not '%s'\n", vin.c_str());
        return 2;
      }
    } else {
      return Usage();
    }
  }
  struct stat st;
  if (stat(out.c_str(), &st) == 0) {
    fprintf(stderr, "koru_make_stick: %s exists already\n", out.c_str());
    return 1;
  }
  const std::string depot = out + "/ZellDepot";
  if (!RunProgram({"mkdir", "-p", "--", depot})) {
    fprintf(stderr, "koru_make_stick: cannot make %s\n", depot.c_str());
    return 1;
  }

  const std::string keys = out + "/.keys";
  PackageSigner signer(keys);
  std::string error;
  bool ok = signer.Create(&error) && signer.InstallTrust(out + "/demo-ca.pem");
  if (ok) {
    PackageSpec app = ApplicationPackage(kAppKpn, kVersion, "demo application " + std::string(kVersion) + "\n",
                                         out + "/.work");
    ok = MakePackage(signer, app, depot + "/demo_app.tar.gz", &error);
  }
  if (ok) {
    PackageSpec voice = ImagePackage(kVoiceKpn, "Voice", {{"voice_new.img", ImageBytes(imageBytes)}});
    voice.version = kVersion;
    ok = MakePackage(signer, voice, depot + "/demo_voice.tar.gz", &error);
  }
  // The keys go whatever happened: nothing can sign for this CA any more.
  RunProgram({"rm", "-rf", "--", keys});
  if (!ok) {
    fprintf(stderr, "koru_make_stick: %s\n", error.c_str());
    return 1;
  }
  const std::string lstName = vin.empty() ? "install.lst" : vin + ".lst";
  std::ofstream lst(out + "/" + lstName, std::ios::trunc);
  lst << (vin.empty() ? std::string("[ZELLMk9.0_ALL]") : "[ZELLMk9.0_ALL, VIN=" + vin + "]") << "\n"
      << "Open1 = ZellDepot\\demo_app.tar.gz\n"
      << "Open2 = ZellDepot\\demo_voice.tar.gz\n";
  lst.close();
  if (!lst) {
    fprintf(stderr, "koru_make_stick: cannot write %s/%s\n", out.c_str(), lstName.c_str());
    return 1;
  }
  printf("%s\n", out.c_str());
  return 0;
}
