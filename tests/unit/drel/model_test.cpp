/*
 * Checks the model types: TxVerdict's exact wire names and severity order, how VerdictReason
 * prints and how sets of reasons compare, VerdictsMapping lookup, the empty MergedResponse, and
 * the debug-intercept string built from two side outcomes.
 */
#include <gtest/gtest.h>

#include "drel/common.hpp"
#include "drel/dm.hpp"
#include "drel/tarn/merge.hpp"
#include "drel/tarn/response.hpp"

namespace drel {
namespace {

using common::VerdictReason;
using dm::TxVerdict;

TEST(TxVerdict, WireFormsAreExact) {
  for (auto [text, verdict] : {std::pair{"OK", TxVerdict::Ok}, std::pair{"HOLD", TxVerdict::Hold},
                               std::pair{"BLOCK", TxVerdict::Block}}) {
    EXPECT_EQ(dm::to_string(verdict), text);
    EXPECT_EQ(dm::verdict_from_wire(text), verdict);
  }
  // Matching is exact: other letter cases and a trailing space are rejected, not trimmed.
  for (const char* text : {"ok", "Hold", "", "BLOCK "}) {
    EXPECT_EQ(dm::verdict_from_wire(text), std::nullopt) << text;
  }
  EXPECT_EQ(dm::unknown_verdict_error("hold"),
            "unknown variant `hold`, expected one of `OK`, `HOLD`, `BLOCK`");
  // The enum order rises from Ok through Hold to Block.
  EXPECT_LT(TxVerdict::Ok, TxVerdict::Hold);
  EXPECT_LT(TxVerdict::Hold, TxVerdict::Block);
}

TEST(VerdictReason, PrintedForms) {
  // Missing parts are left out: code alone, text alone, or both as "text: code".
  EXPECT_EQ(common::to_string(VerdictReason{}), "Reason()");
  EXPECT_EQ(common::to_string(VerdictReason{std::nullopt, 7}), "Reason(7)");
  EXPECT_EQ(common::to_string(VerdictReason{"fraud", std::nullopt}), "Reason(fraud)");
  EXPECT_EQ(common::to_string(VerdictReason{"fraud", 7}), "Reason(fraud: 7)");
  EXPECT_EQ(common::to_string(common::VerdictReasons{}), "{}");
  EXPECT_EQ(common::to_string(common::VerdictReasons{{"a", 1}}), "{Reason(a: 1)}");
}

TEST(VerdictReason, SetMembershipUsesTextAndCode) {
  // Six entries, but {"A",1} appears twice, so five remain. The empty reason, code-only
  // {nullopt,1} and text-only {"A",{}} all differ from each other and from {"A",1}.
  common::VerdictReasons reasons{{"A", 1}, {"A", 2}, {"A", 1}, {}, {std::nullopt, 1}, {"A", {}}};
  EXPECT_EQ(reasons.size(), 5u);
  EXPECT_TRUE(reasons.contains(VerdictReason{}));
  EXPECT_FALSE(reasons.contains(VerdictReason{"B", 1}));
}

TEST(VerdictsMapping, LooksUpTheFieldOfTheVerdict) {
  const dm::VerdictsMapping mapping{1, 2, 3};
  EXPECT_EQ(mapping.status_of(TxVerdict::Ok), 1);
  EXPECT_EQ(mapping.status_of(TxVerdict::Hold), 2);
  EXPECT_EQ(mapping.status_of(TxVerdict::Block), 3);
}

TEST(MergedResponse, EmptyResultCarriesOnlyIdentityAndDeadEndCodes) {
  // The empty result uses -100 for both sides; every other field keeps its default.
  const auto empty = tarn::MergedResponse::get_empty("tx", "mt", 7);
  tarn::MergedResponse expected;
  expected.message_id = "tx";
  expected.message_type_id = "mt";
  expected.org_id = 7;
  expected.debug_intercept = "tarn=-100|dm=-100";
  EXPECT_EQ(empty, expected);
}

TEST(MergeDbgIntercept, JoinsBothCodes) {
  using tarn::SideOutcome;
  // used(n) prints n, not_requested prints -10, failed -50 and unmapped -1.
  EXPECT_EQ(tarn::merge_dbg_intercept(SideOutcome::used(2), SideOutcome::used(5)), "tarn=2|dm=5");
  EXPECT_EQ(tarn::merge_dbg_intercept(SideOutcome::not_requested(), SideOutcome::used(0)),
            "tarn=-10|dm=0");
  EXPECT_EQ(tarn::merge_dbg_intercept(SideOutcome::failed(), SideOutcome::unmapped()),
            "tarn=-50|dm=-1");
}

}  // namespace
}  // namespace drel
