// The choice of Open MPI's point-to-point layer before MPI starts
// (MpiTransports.h).

#include "MpiTransports.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The environment variables by which a user picks the layers.
constexpr const char kPmlEnv[] = "OMPI_MCA_pml";
constexpr const char kMtlEnv[] = "OMPI_MCA_mtl";

// The layer every host can use: shared memory, TCP and the loopback.
constexpr const char kByteTransferLayer[] = "ob1";

// Where the adapters show: directories of class devices, and device files
// of /dev by the start of their names.
constexpr const char *kAdapterClasses[] = {"sys/class/infiniband", "sys/class/cxi"};
constexpr const char *kAdapterDevices[] = {"hfi1_", "ipath"};

// True when directory dir has an entry whose name starts with prefix ("":
// any entry but "." and "..").
bool has_entry(const std::string &dir, const char *prefix) {
  DIR *const d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  const std::size_t n = std::strlen(prefix);
  while (const dirent *e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (std::strncmp(e->d_name, prefix, n) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool set_in_environment(const char *name) {
  const char *const v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

bool has_fabric_adapter(const char *root) {
  const std::string base(root);
  for (const char *dir : kAdapterClasses) {
    if (has_entry(base + dir, "")) return true;
  }
  for (const char *prefix : kAdapterDevices) {
    if (has_entry(base + "dev", prefix)) return true;
  }
  return false;
}

bool choose_transport_layer(const char *root) {
  if (set_in_environment(kPmlEnv) || set_in_environment(kMtlEnv)) return false;
  if (has_fabric_adapter(root)) return false;
  return ::setenv(kPmlEnv, kByteTransferLayer, 1) == 0;
}
