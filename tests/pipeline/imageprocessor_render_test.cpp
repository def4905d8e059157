// The tile planner of the image processor's render, as a pure function: tile grids, input
// regions with their margins, and the crops that give no image.
#include "pipeline/imageprocessor.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/transform2d.h"

using namespace halidor;

namespace {

const cv::Size kLimit(2048, 2048);

std::vector<cv::Rect> tilesOf(const RenderTilePlan& plan) {
  std::vector<cv::Rect> tiles;
  for (const RenderTile& t : plan.tiles) tiles.push_back(t.tile);
  return tiles;
}

// The crop (x, y, w, h) of an upright input: the settings transform is the shift by -(x, y).
RenderTilePlan uprightCrop(cv::Rect2d crop, cv::Size input) {
  return planRenderTiles(makeTranslationMatrix({-crop.x, -crop.y}), crop.size(), input, kLimit);
}

}  // namespace

TEST(RenderTilePlanner, TileGrids) {
  struct Case {
    const char* what;
    cv::Mat transform;
    cv::Size2d crop;
    cv::Size input;
    std::vector<cv::Rect> tiles;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"3000 x 2000 upright: two columns", makeIdentityMatrix(), {3000, 2000}, {3000, 2000},
       {{0, 0, 1500, 2000}, {1500, 0, 1500, 2000}}},
      // The stored image is 2000 x 3000; its extent (max of both sides) is 3000 x 3000.
      {"the same crop under orientation 6: 2 x 2", makeOrientationTransform(Orientation(6), {2000, 3000}),
       {3000, 2000}, {2000, 3000},
       {{0, 0, 1500, 1000}, {1500, 0, 1500, 1000}, {0, 1000, 1500, 1000}, {1500, 1000, 1500, 1000}}},
      {"5000 x 3000: 3 x 2, the last column 1666 wide", makeIdentityMatrix(), {5000, 3000}, {5000, 3000},
       {{0, 0, 1667, 1500}, {1667, 0, 1667, 1500}, {3334, 0, 1666, 1500},
        {0, 1500, 1667, 1500}, {1667, 1500, 1667, 1500}, {3334, 1500, 1666, 1500}}},
      {"2048 x 2048: one tile", makeIdentityMatrix(), {2048, 2048}, {2048, 2048}, {{0, 0, 2048, 2048}}},
      {"2049 wide: two tiles", makeIdentityMatrix(), {2049, 100}, {2049, 100},
       {{0, 0, 1025, 100}, {1025, 0, 1024, 100}}},
      // Halves round to even: 2.5 gives 2 and 3.5 gives 4.
      {"2.5 x 3.5 rounds to 2 x 4", makeIdentityMatrix(), {2.5, 3.5}, {10, 10}, {{0, 0, 2, 4}}},
      // Zoomed out twice (a perspective or scale that shrinks): the input extent decides.
      {"an input twice the output's size", makeScaleMatrix(0.5), {1500, 1000}, {3000, 2000},
       {{0, 0, 750, 1000}, {750, 0, 750, 1000}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RenderTilePlan plan = planRenderTiles(c.transform, c.crop, c.input, kLimit);
    EXPECT_EQ(tilesOf(plan), c.tiles);
    for (const RenderTile& t : plan.tiles) EXPECT_FALSE(t.skipped());
  }
}

TEST(RenderTilePlanner, RegionsCarryTheMarginInsideTheInput) {
  // A crop touching the left and top edges: the first region starts at 0 and is 10 pixels
  // narrower than the margin makes it; inner edges get the full margin.
  const RenderTilePlan atEdge = uprightCrop({0, 0, 3000, 2000}, {4000, 2500});
  ASSERT_EQ(atEdge.tiles.size(), 2u);
  EXPECT_EQ(atEdge.tiles[0].region, cv::Rect(0, 0, 1510, 2010));
  EXPECT_EQ(atEdge.tiles[1].region, cv::Rect(1490, 0, 1520, 2010));

  // Inside the input: 10 pixels on every side.
  const RenderTilePlan inside = uprightCrop({1000, 500, 3000, 2000}, {6000, 4000});
  ASSERT_EQ(inside.tiles.size(), 2u);
  EXPECT_EQ(inside.tiles[0].region, cv::Rect(990, 490, 1520, 2020));
  EXPECT_EQ(inside.tiles[1].region, cv::Rect(2490, 490, 1520, 2020));

  // At the right and bottom edges the region is cut at the input.
  const RenderTilePlan farEdge = uprightCrop({1000, 500, 3000, 2000}, {4000, 2500});
  EXPECT_EQ(farEdge.tiles[1].region, cv::Rect(2490, 490, 1510, 2010));

  // Each region's transform takes the region's origin to where that input pixel lands in
  // its tile: shifted by the crop's corner and the tile's.
  for (const auto& [plan, corner] :
       {std::pair{&atEdge, cv::Point2d(0, 0)}, std::pair{&inside, cv::Point2d(1000, 500)}}) {
    for (const RenderTile& t : plan->tiles) {
      const cv::Point2d origin = transformPoint({0, 0}, t.regionToTile);
      EXPECT_NEAR(origin.x, t.region.x - corner.x - t.tile.x, 1e-9);
      EXPECT_NEAR(origin.y, t.region.y - corner.y - t.tile.y, 1e-9);
    }
  }
}

TEST(RenderTilePlanner, CropsThatGiveNoImage) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<cv::Size2d> crops = {{0, 100},   {100, 0},   {-5, 100},  {100, -0.1}, {0.4, 100},
                                         {0.5, 100}, {nan, 100}, {100, nan}, {inf, 100},  {1e300, 1e300}};
  for (const cv::Size2d& crop : crops) {
    SCOPED_TRACE(std::to_string(crop.width) + " x " + std::to_string(crop.height));
    const RenderTilePlan plan = planRenderTiles(makeIdentityMatrix(), crop, {4000, 3000}, kLimit);
    EXPECT_EQ(plan.output, cv::Size());
    EXPECT_TRUE(plan.tiles.empty());
  }
  // A transform with NaN, or one that cannot be inverted, gives no image either.
  cv::Mat withNaN = makeIdentityMatrix();
  withNaN.at<double>(0, 2) = nan;
  EXPECT_TRUE(planRenderTiles(withNaN, {100, 100}, {4000, 3000}, kLimit).tiles.empty());
  EXPECT_TRUE(planRenderTiles(cv::Mat::zeros(3, 3, CV_64F), {100, 100}, {4000, 3000}, kLimit).tiles.empty());
}

TEST(RenderTilePlanner, TilesOutsideTheInputAreSkipped) {
  // Wholly past the right edge: every tile is skipped.
  const RenderTilePlan outside = uprightCrop({10000, 0, 3000, 2000}, {4000, 3000});
  ASSERT_EQ(outside.tiles.size(), 2u);
  for (const RenderTile& t : outside.tiles) EXPECT_TRUE(t.skipped());
  EXPECT_EQ(outside.output, cv::Size(3000, 2000));

  // Half past it: the left tile reads the input, the right one does not.
  const RenderTilePlan half = uprightCrop({2000, 0, 4000, 100}, {2100, 100});
  ASSERT_EQ(half.tiles.size(), 2u);
  EXPECT_FALSE(half.tiles[0].skipped());
  EXPECT_EQ(half.tiles[0].region, cv::Rect(1990, 0, 110, 100));
  EXPECT_TRUE(half.tiles[1].skipped());
}

TEST(RenderTilePlanner, AStrongShrinkNeverGivesEmptyTiles) {
  // An input extent far beyond the output asks for more columns than the output has pixels.
  const RenderTilePlan plan = planRenderTiles(makeScaleMatrix(1e-4), {10, 10}, {100000, 100000}, kLimit);
  ASSERT_FALSE(plan.tiles.empty());
  int covered = 0;
  for (const RenderTile& t : plan.tiles) {
    EXPECT_GE(t.tile.width, 1);
    EXPECT_GE(t.tile.height, 1);
    covered += t.tile.area();
  }
  EXPECT_EQ(covered, 100);
}

TEST(RenderTilePlanner, AnOutputAtTheEndOfTheIntRangeIsStillCovered) {
  // A crop as wide as int allows (a stored crop of some 700000 times a 3000-pixel input): the
  // tile width, rounded up, must not be worked out past the int range. A limit of 2^30 keeps
  // the grid at two columns; the real 2048 gives the same sums at a million columns.
  const int width = std::numeric_limits<int>::max();
  const RenderTilePlan plan =
      planRenderTiles(makeIdentityMatrix(), {double(width), 1.0}, {4000, 1}, cv::Size(1 << 30, 1 << 30));
  EXPECT_EQ(plan.output, cv::Size(width, 1));
  EXPECT_EQ(tilesOf(plan), (std::vector<cv::Rect>{{0, 0, 1 << 30, 1}, {1 << 30, 0, width - (1 << 30), 1}}));
  ASSERT_FALSE(plan.tiles.empty());
  EXPECT_EQ(plan.tiles[0].region, cv::Rect(0, 0, 4000, 1));
}
