/*
 * Checks merge_responses, which combines a DM answer and a TARN answer into one MergedResponse.
 * The local merge wrapper fixes the ids ("tx", "mt", 3) and uses both mapping tables by default.
 * Each side can be used, not requested, failed, or ignored when its mapping table is absent, and
 * the cases show how each of these shapes the verdict, intercept, score and the debug_intercept
 * string. Reasons, extra codes, hold time and extra fields are only taken from sides that are
 * used.
 */
#include "drel/tarn/merge.hpp"

#include <gtest/gtest.h>

namespace drel::tarn {
namespace {

using common::Failed;
using common::NotRequested;
using common::VerdictReason;
using dm::TxVerdict;

// TARN status to verdict. Status 7 is not in the table, so it gives no verdict.
const StatusToVerdict TARN_MAPPING{{0, TxVerdict::Ok}, {2, TxVerdict::Hold}, {5, TxVerdict::Block}};
// DM verdict to status in the order Ok, Hold, Block, so Ok is 0, Hold 2 and Block 5.
const dm::VerdictsMapping DM_MAPPING{0, 2, 5};

TarnResponseMsg tarn_status(std::uint8_t status) {
  TarnResponseMsg answer;
  answer.intercept = status;
  return answer;
}

dm::DmInnerResponse dm_verdict(TxVerdict verdict, std::uint16_t score) {
  dm::DmInnerResponse answer;
  answer.verdict = verdict;
  answer.score = score;
  return answer;
}

MergedResponse merge(const dm::DmResponse& dm, const TarnResponse& tarn,
                     const std::optional<dm::VerdictsMapping>& dm_mapping = DM_MAPPING,
                     const std::optional<StatusToVerdict>& tarn_mapping = TARN_MAPPING) {
  return merge_responses("tx", "mt", 3, dm, tarn, dm_mapping, tarn_mapping);
}

TEST(MergeResponses, VerdictInterceptScoreAndDiagnostics) {
  struct Case {
    TarnResponse tarn;
    dm::DmResponse dm;
    std::optional<TxVerdict> verdict;
    std::optional<std::uint8_t> intercept;
    std::optional<std::uint16_t> score;
    std::optional<std::string> verdict_name;
    std::optional<std::uint8_t> tarn_status;
    std::string debug_intercept;
  };
  // The more severe mapped verdict wins, and intercept is its DM status. Case 1: TARN 5 gives
  // Block, which beats DM's Ok, so intercept is 5 and score is 5 too, while verdict_name stays
  // DM's "OK". On a tie, as in case 2, DM's score 30 is used. An unmapped TARN 7 still shows in
  // tarn_status and as tarn=7. Debug codes are -10 for not requested and -50 for failed; the DM
  // code is the mapped status of DM's verdict.
  const Case cases[] = {
      {tarn_status(5), dm_verdict(TxVerdict::Ok, 10), TxVerdict::Block, 5, 5, "OK", 5,
       "tarn=5|dm=0"},
      {tarn_status(2), dm_verdict(TxVerdict::Hold, 30), TxVerdict::Hold, 2, 30, "HOLD", 2,
       "tarn=2|dm=2"},
      {tarn_status(0), dm_verdict(TxVerdict::Block, 90), TxVerdict::Block, 5, 90, "BLOCK", 0,
       "tarn=0|dm=5"},
      {tarn_status(7), dm_verdict(TxVerdict::Hold, 30), TxVerdict::Hold, 2, 30, "HOLD", 7,
       "tarn=7|dm=2"},
      {tarn_status(7), NotRequested{}, {}, {}, {}, {}, 7, "tarn=7|dm=-10"},
      {Failed{},
       dm_verdict(TxVerdict::Hold, 30),
       TxVerdict::Hold,
       2,
       30,
       "HOLD",
       {},
       "tarn=-50|dm=2"},
      {tarn_status(5), Failed{}, TxVerdict::Block, 5, 5, {}, 5, "tarn=5|dm=-50"},
      {Failed{}, Failed{}, {}, {}, {}, {}, {}, "tarn=-50|dm=-50"},
      {NotRequested{},
       dm_verdict(TxVerdict::Ok, 1),
       TxVerdict::Ok,
       0,
       1,
       "OK",
       {},
       "tarn=-10|dm=0"},
      {tarn_status(2), NotRequested{}, TxVerdict::Hold, 2, 2, {}, 2, "tarn=2|dm=-10"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const MergedResponse merged = merge(c.dm, c.tarn);
    SCOPED_TRACE(i);
    EXPECT_EQ(merged.verdict, c.verdict);
    EXPECT_EQ(merged.intercept, c.intercept);
    EXPECT_EQ(merged.score, c.score);
    EXPECT_EQ(merged.verdict_name, c.verdict_name);
    EXPECT_EQ(merged.tarn_status, c.tarn_status);
    EXPECT_EQ(merged.debug_intercept, c.debug_intercept);
    EXPECT_EQ(merged.message_id, "tx");
    EXPECT_EQ(merged.message_type_id, "mt");
    EXPECT_EQ(merged.org_id, 3);
  }
}

// Intercept and DebugIntercept clash with the merged response's own fields; the first test below
// expects only Foo to survive.
TarnResponseMsg rich_tarn_answer() {
  TarnResponseMsg answer = tarn_status(2);
  answer.hold_seconds = 600;
  answer.reason = VerdictReason{"A", 1};
  answer.extra_codes = {7};
  answer.additional_fields = {{"Intercept", "9"}, {"DebugIntercept", "x"}, {"Foo", "x"}};
  return answer;
}

dm::DmInnerResponse rich_dm_answer() {
  dm::DmInnerResponse answer = dm_verdict(TxVerdict::Block, 90);
  answer.hold_seconds = 120;
  answer.verdict_reasons = {{"A", 1}, {"B", 2}};
  answer.extra_codes = {7, 8};
  return answer;
}

// Hold is the larger of 600 and 120. TARN's reason {"A",1} is already among DM's reasons, so the
// union stays at two. Extra codes {7} and {7,8} join to {7,8}.
TEST(MergeResponses, UsedSidesContributeUnionsAndTheLongerHold) {
  const MergedResponse merged = merge(rich_dm_answer(), rich_tarn_answer());
  EXPECT_EQ(merged.hold_seconds, 600u);
  EXPECT_EQ(merged.verdict_reasons, (common::VerdictReasons{{"A", 1}, {"B", 2}}));
  EXPECT_EQ(merged.extra_codes, (std::unordered_set<std::uint32_t>{7, 8}));
  EXPECT_EQ(merged.additional_fields, (std::unordered_map<std::string, std::string>{{"Foo", "x"}}));

  // Reasons are told apart by text and code, so {"A",2} adds a third.
  auto with_other_code = rich_tarn_answer();
  with_other_code.reason = VerdictReason{"A", 2};
  EXPECT_EQ(merge(rich_dm_answer(), with_other_code).verdict_reasons.size(), 3u);

  auto dm_only_hold = rich_dm_answer();
  EXPECT_EQ(merge(dm_only_hold, NotRequested{}).hold_seconds, 120u);
}

TEST(MergeResponses, SideWithoutTableIsIgnoredEntirely) {
  // Without a DM table the DM answer is dropped entirely and shows as dm=-1; TARN was not
  // requested, so there is no verdict at all.
  const MergedResponse no_dm_table = merge(rich_dm_answer(), NotRequested{}, std::nullopt);
  EXPECT_EQ(no_dm_table.verdict, std::nullopt);
  EXPECT_EQ(no_dm_table.verdict_name, std::nullopt);
  EXPECT_EQ(no_dm_table.hold_seconds, std::nullopt);
  EXPECT_TRUE(no_dm_table.verdict_reasons.empty());
  EXPECT_TRUE(no_dm_table.extra_codes.empty());
  EXPECT_EQ(no_dm_table.debug_intercept, "tarn=-10|dm=-1");

  // The same happens to TARN when its table is absent, shown as tarn=-1.
  const MergedResponse no_tarn_table =
      merge(NotRequested{}, rich_tarn_answer(), DM_MAPPING, std::nullopt);
  EXPECT_EQ(no_tarn_table.verdict, std::nullopt);
  EXPECT_EQ(no_tarn_table.tarn_status, std::nullopt);
  EXPECT_EQ(no_tarn_table.hold_seconds, std::nullopt);
  EXPECT_TRUE(no_tarn_table.verdict_reasons.empty());
  EXPECT_TRUE(no_tarn_table.additional_fields.empty());
  EXPECT_EQ(no_tarn_table.debug_intercept, "tarn=-1|dm=-10");
}

TEST(MergeResponses, EmptyTarnTableIsUsedButNeverGivesAVerdict) {
  // An empty table still counts as used: status 2, the hold time, the reason and Foo are kept, and
  // the code is tarn=2, not -1. No status maps, though, so there is no verdict or intercept.
  const MergedResponse merged =
      merge(NotRequested{}, rich_tarn_answer(), DM_MAPPING, StatusToVerdict{});
  EXPECT_EQ(merged.verdict, std::nullopt);
  EXPECT_EQ(merged.intercept, std::nullopt);
  EXPECT_EQ(merged.tarn_status, 2);
  EXPECT_EQ(merged.hold_seconds, 600u);
  EXPECT_EQ(merged.verdict_reasons.size(), 1u);
  EXPECT_EQ(merged.additional_fields.size(), 1u);
  EXPECT_EQ(merged.debug_intercept, "tarn=2|dm=-10");
}

}  // namespace
}  // namespace drel::tarn
