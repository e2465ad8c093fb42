// A small ignition for the power-cut injector's tests: the durable patterns
// the service uses, in a fixed order, with a fixed number of durable steps
// (the numbers in the comments). Exits 1 at the first call that fails.
//   powercut_driver           files, a download, an image, children
//   powercut_driver folders   a folder filled, renamed, filled again
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "powercut_driver: %s failed: %s\n", what, strerror(errno));
  _exit(1);
}

void SyncFolder(const char* dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY);
  Check(fd >= 0 && fsync(fd) == 0, "folder fsync");
  close(fd);
}

void WriteAll(int fd, const std::string& text) {
  Check(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write");
}

void Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid;
  Check(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0, argv[0]);
  int status = 0;
  Check(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, argv[0]);
}

void WriteSynced(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Check(fd >= 0, "create");
  WriteAll(fd, text);
  Check(fsync(fd) == 0, "fsync");
  close(fd);
}

// A staging folder made durable, a file in it whose name is not, the folder
// renamed durably, and a second file: what the folder holds after a cut
// depends on fsyncs of the folder under either of its names.
int Folders() {
  Check(mkdir("/fs/images/stage", 0755) == 0, "mkdir");
  WriteSynced("/fs/images/stage/a", "A");                                  // 1
  SyncFolder("/fs/images");                                                // 2
  Check(rename("/fs/images/stage", "/fs/images/final") == 0, "rename");  // 3
  SyncFolder("/fs/images");                                                // 4
  WriteSynced("/fs/images/final/b", "B");                                  // 5
  SyncFolder("/fs/images/final");                                          // 6
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "folders") return Folders();
  // A record through stdio: sibling, flush, fsync, rename, folder fsync.
  FILE* f = fopen("/fs/rwdata/rec.tmp", "w");
  Check(f && fputs("v1-record", f) >= 0 && fflush(f) == 0, "record");
  Check(fsync(fileno(f)) == 0, "record fsync");  // 1
  Check(fclose(f) == 0, "record close");
  Check(rename("/fs/rwdata/rec.tmp", "/fs/rwdata/rec") == 0, "record rename");  // 2
  SyncFolder("/fs/rwdata");                                                    // 3

  // A download: the file's creation made durable, then fdatasync per block.
  int fd = open("/fs/images/dl.bin", O_WRONLY | O_CREAT | O_APPEND, 0644);
  Check(fd >= 0, "download open");
  SyncFolder("/fs/images");  // 4
  WriteAll(fd, "block1\n");
  Check(fdatasync(fd) == 0, "fdatasync");  // 5
  WriteAll(fd, "block2\n");
  Check(fdatasync(fd) == 0, "fdatasync");  // 6
  WriteAll(fd, "block3\n");
  close(fd);

  // In place into the eMMC image.
  fd = open("/dev/hd0", O_RDWR);
  Check(fd >= 0, "image open");
  std::string b(8192, 'B'), c(4096, 'C');
  Check(pwrite(fd, b.data(), b.size(), 1 << 20) == 8192, "image pwrite");
  Check(fsync(fd) == 0, "image fsync");  // 7
  Check(pwrite(fd, c.data(), c.size(), (1 << 20) + 2048) == 4096, "image pwrite");
  close(fd);

  // A removal, and a new file over an old one: mkstemp, a C++ stream, fsync
  // through a read-only descriptor, rename, folder fsync.
  Check(unlink("/fs/rwdata/gone") == 0, "unlink");
  char temp[] = "/fs/rwdata/over.XXXXXX";
  fd = mkstemp(temp);
  Check(fd >= 0, "mkstemp");
  close(fd);
  {
    std::ofstream out(temp);
    out << "new";
    Check(out.good(), "ofstream");
  }
  fd = open(temp, O_RDONLY);
  Check(fd >= 0 && fsync(fd) == 0, "sibling fsync");  // 8
  close(fd);
  Check(rename(temp, "/fs/rwdata/over") == 0, "rename over");  // 9
  SyncFolder("/fs/rwdata");                                     // 10

  // A new folder made durable, a file in it that never is (until the sync).
  Check(mkdir("/fs/images/newdir", 0755) == 0, "mkdir");
  SyncFolder("/fs/images");  // 11
  f = fopen("/fs/images/newdir/file", "w");
  Check(f && fputs("x", f) >= 0 && fclose(f) == 0, "new file");

  // Children at work, one of them with a durable step of its own.
  Run({"tar", "-xf", "/fs/sd/pkg.tar", "-C", "/fs/images"});
  Run({"rm", "-rf", "/fs/images/old_tree"});
  Run({"sh", "-c", "mv /fs/images/pkg/f1 /fs/images/pkg/f1.moved"});  // 12
  sync();                                                             // 13

  // Changes that no later step makes durable.
  f = fopen("/fs/rwdata/rec", "w");
  Check(f && fputs("v2-longer-than-before", f) >= 0 && fclose(f) == 0, "rewrite");
  f = fopen("/fs/rwdata/over", "a");
  Check(f && fputs("+appended", f) >= 0 && fclose(f) == 0, "stdio append");
  {
    std::ofstream out("/fs/images/dl.bin", std::ios::app);
    out << "tail\n";
    Check(out.good(), "ofstream append");
  }
  Check(rename("/fs/rwdata/over", "/fs/rwdata/over2") == 0, "last rename");  // 14
  return 0;
}
