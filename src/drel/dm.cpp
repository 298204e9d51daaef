#include "drel/dm.hpp"

#include <array>

#include "platform/json/record.hpp"

namespace drel::dm {

constexpr std::array<std::string_view, 3> WIRE_NAMES = {"OK", "HOLD", "BLOCK"};

std::string_view to_string(TxVerdict verdict) {
  return WIRE_NAMES[static_cast<std::size_t>(verdict)];
}

std::optional<TxVerdict> verdict_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < WIRE_NAMES.size(); ++i) {
    if (WIRE_NAMES[i] == text) return static_cast<TxVerdict>(i);
  }
  return std::nullopt;
}

std::string unknown_verdict_error(std::string_view text) {
  return "unknown variant `" + std::string(text) + "`, expected one of `OK`, `HOLD`, `BLOCK`";
}

std::uint8_t VerdictsMapping::status_of(TxVerdict verdict) const {
  switch (verdict) {
    case TxVerdict::Ok:
      return ok;
    case TxVerdict::Hold:
      return hold;
    case TxVerdict::Block:
      return block;
  }
  return ok;
}

}  // namespace drel::dm

namespace platform::json {

std::expected<drel::dm::TxVerdict, Error> Read<drel::dm::TxVerdict>::from(Reader& r) {
  const auto index = read_unit_variant(r, "TxVerdict", drel::dm::WIRE_NAMES);
  if (!index) return std::unexpected(index.error());
  return static_cast<drel::dm::TxVerdict>(*index);
}

std::expected<drel::dm::VerdictsMapping, Error> Read<drel::dm::VerdictsMapping>::from(Reader& r) {
  using drel::dm::VerdictsMapping;
  return read_record<VerdictsMapping>(r, "VerdictsMapping",
                                      {field<&VerdictsMapping::ok>("OK", DEFAULTED),
                                       field<&VerdictsMapping::hold>("HOLD", DEFAULTED),
                                       field<&VerdictsMapping::block>("BLOCK", DEFAULTED)});
}

}  // namespace platform::json
