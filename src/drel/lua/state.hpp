#pragma once
// A LuaJIT state for scripts: the base (with coroutines), string and math libraries and nothing
// else, traces compiled by the JIT, and chunks run in protected mode with a stack traceback.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

struct lua_State;

namespace drel::lua {

struct StateOptions {
  // When set, a chunk that executes more virtual-machine instructions than this fails with the
  // Lua error "script exceeded its instruction limit". Such a state runs without the JIT,
  // since compiled traces do not count instructions.
  std::optional<std::int32_t> instruction_limit;
};

class State {
 public:
  static std::expected<State, std::string> create(const StateOptions& options = {});

  State(State&& other) noexcept;
  State& operator=(State&& other) noexcept;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  lua_State* get() const { return L_; }

  // Compiles `code` as the chunk `name` (as precompiled bytecode when its first byte is ESC,
  // as source otherwise) and calls it with no arguments in the global environment, dropping
  // its results. The error is the Lua runtime's description of the failure; a run-time error
  // ends with a stack traceback. The compiled chunk is kept for later runs of the same name and
  // code (up to MAX_KEPT_CHUNKS of them).
  std::expected<void, std::string> run(const std::string& name, std::string_view code);

  // Compiles `code` as run() does, without running it; the error is the compiler's.
  std::expected<void, std::string> compile(const std::string& name, std::string_view code);

  // Bytes in use by the state's Lua heap.
  std::size_t heap_size() const;

  static constexpr std::size_t MAX_KEPT_CHUNKS = 1024;

 private:
  using ChunkKey = std::pair<std::string_view, std::string_view>;  // name and code
  struct ChunkHash {
    using is_transparent = void;
    std::size_t operator()(const ChunkKey& key) const;
    std::size_t operator()(const std::pair<std::string, std::string>& key) const {
      return (*this)(ChunkKey(key.first, key.second));
    }
  };
  struct ChunkEqual {
    using is_transparent = void;
    bool operator()(const ChunkKey& a, const ChunkKey& b) const { return a == b; }
  };

  // Leaves the compiled chunk on the stack, or returns the compiler's error.
  std::expected<void, std::string> push_chunk(const std::string& name, std::string_view code);

  State(lua_State* L, std::optional<std::int32_t> instruction_limit)
      : L_(L), instruction_limit_(instruction_limit) {}

  lua_State* L_;
  std::optional<std::int32_t> instruction_limit_;
  // Registry references of the compiled chunks, by name and code.
  std::unordered_map<std::pair<std::string, std::string>, int, ChunkHash, ChunkEqual> chunks_;
};

}  // namespace drel::lua
