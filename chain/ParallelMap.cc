// The map stage of the chain: the map driver (MapDriver.h) over the chain's
// inputs, each read as it is or, with -z, decompressed (InputReader.h), and
// shown in the stage's lines quoted as the shell would need.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ChainParallel.h"
#include "FileIo.h"
#include "InputReader.h"
#include "MapDriver.h"
#include "Quoting.h"
#include "WorkerPool.h"

namespace {

// Descriptors of the map stage besides its inputs: the map file.
constexpr long kMapOutputDescriptors = 1;

// The inputs that collect_inputs found, read through one InputReader.
class ChainSource final : public MapSource {
 public:
  explicit ChainSource(std::vector<ChainInput> *inputs) : inputs_(inputs) {}

  int count() const override { return static_cast<int>(inputs_->size()); }

  std::string name(int i) const override { return input(i).name; }

  std::string shown_name(int i) const override {
    return shell_quoted(input(i).name, Quoting::kWhenNeeded);
  }

  int open(int i, bool decompress, StageFailure *failure) override {
    open_ = &(*inputs_)[static_cast<std::size_t>(i)];
    return reader_.open(open_, decompress, failure);
  }

  bool positional(std::uint64_t *size, std::uint64_t *shown) const override {
    if (!open_->regular || !open_->size_known || reader_.decoding()) return false;
    *size = static_cast<std::uint64_t>(open_->size);
    *shown = reader_.shown();
    return true;
  }

  int release() override { return reader_.release(); }

  long read(unsigned char *buf, std::size_t n, StageFailure *failure) override {
    return reader_.read(buf, n, failure);
  }

  // A file whose size tells its bytes (not one of /proc or /sys) and whose
  // bytes taken (compressed ones, when decoded) are not that size.
  bool changed() const override {
    return open_->size_known && reader_.file_bytes() != static_cast<std::uint64_t>(open_->size);
  }

  void close() override { reader_.close(); }

 private:
  const ChainInput &input(int i) const { return (*inputs_)[static_cast<std::size_t>(i)]; }

  std::vector<ChainInput> *inputs_;
  ChainInput *open_ = nullptr;
  InputReader reader_;
};

// How many inputs the stage may hold open at once: what the descriptor
// limit leaves beside the map file and the spare descriptors, one at least
// (0: no limit).
long open_input_room() {
  const long limit = descriptor_limit();
  if (limit < 0) return 0;
  const long room = limit - open_descriptors() - kMapOutputDescriptors - kSpareDescriptors;
  return std::max(room, 1L);
}

}  // namespace

int parallel_map(WorkerPool *pool, const ParallelTuning &tuning, const workfiles::WorkDir &wd,
                 std::vector<ChainInput> *inputs, const MapSettings &settings,
                 routing::LoadTable *load, long long *records, MapReport *report,
                 StageFailure *failure) {
  ChainSource source(inputs);
  return map_run(pool, tuning, wd, &source, settings, open_input_room(), load, records, report,
                 failure);
}
