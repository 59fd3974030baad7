#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "render/records.hpp"
#include "render/scene/tests/layout_check.hpp"
#include "render/scene/tests/records_probe.hpp"

namespace {

using namespace qm_render;
using qm_render::testing::record_layout;
using qm_render::testing::RecordLayout;

TEST(GpuRecordLayout, EveryRecordHasItsWireSize) {
  struct Row {
    const char* name;
    std::size_t size;
    std::size_t expected;
  };
  const Row rows[] = {
      {"GpuMesh", sizeof(GpuMesh), 80},
      {"GpuRange", sizeof(GpuRange), 16},
      {"GpuInstance", sizeof(GpuInstance), 80},
      {"GpuDraw", sizeof(GpuDraw), 8},
      {"GpuMaterial", sizeof(GpuMaterial), 80},
      {"GpuPalette", sizeof(GpuPalette), 32},
      {"GpuTerrainSet", sizeof(GpuTerrainSet), 400},
      {"GpuWaterVertex", sizeof(GpuWaterVertex), 48},
      {"Candidate", sizeof(Candidate), 20},
      {"DrawKey", sizeof(DrawKey), 16},
      {"IndexedArgs", sizeof(IndexedArgs), 20},
      {"SkinJob", sizeof(SkinJob), 28},
      {"CountsBlock", sizeof(CountsBlock), 176},
      {"MotionRows", sizeof(MotionRows), 48},
  };
  for (const Row& row : rows) EXPECT_EQ(row.size, row.expected) << row.name;
}

TEST(GpuRecordLayout, RecordsFileMatchesTheCppRecords) {
  const RecordLayout mesh = record_layout<GpuMesh>(
      "Mesh", {QM_LAYOUT_MEMBER(GpuMesh, sphere), QM_LAYOUT_MEMBER(GpuMesh, base_vertex),
               QM_LAYOUT_MEMBER(GpuMesh, first_range), QM_LAYOUT_MEMBER(GpuMesh, lod_count),
               QM_LAYOUT_MEMBER(GpuMesh, submesh_count), QM_LAYOUT_MEMBER(GpuMesh, flags),
               QM_LAYOUT_MEMBER(GpuMesh, vertex_count), QM_LAYOUT_MEMBER(GpuMesh, material_base),
               QM_LAYOUT_MEMBER(GpuMesh, shadow_from), QM_LAYOUT_MEMBER(GpuMesh, lod_errors)});
  const RecordLayout range = record_layout<GpuRange>(
      "Range", {QM_LAYOUT_MEMBER(GpuRange, first_index), QM_LAYOUT_MEMBER(GpuRange, index_count),
                QM_LAYOUT_MEMBER(GpuRange, material), QM_LAYOUT_MEMBER(GpuRange, reserved)});
  const RecordLayout instance = record_layout<GpuInstance>(
      "Instance", {QM_LAYOUT_MEMBER(GpuInstance, rows), QM_LAYOUT_MEMBER(GpuInstance, mesh),
                   QM_LAYOUT_MEMBER(GpuInstance, material_base),
                   QM_LAYOUT_MEMBER(GpuInstance, tint), QM_LAYOUT_MEMBER(GpuInstance, flags),
                   QM_LAYOUT_MEMBER(GpuInstance, origin), QM_LAYOUT_MEMBER(GpuInstance, reach),
                   QM_LAYOUT_MEMBER(GpuInstance, sway), QM_LAYOUT_MEMBER(GpuInstance, motion)});
  const RecordLayout draw = record_layout<GpuDraw>(
      "Draw", {QM_LAYOUT_MEMBER(GpuDraw, instance), QM_LAYOUT_MEMBER(GpuDraw, material)});
  EXPECT_TRUE(qm_render::testing::layouts_match(
      qm_render::testing::builtin_text({"records"}, qm_render::testing::kRecordsProbe),
      {mesh, range, instance, draw}));
}

}  // namespace
