#include "core/characteristiccurve.h"

#include <barrier>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using halidor::CharacteristicCurve;

namespace {

// Flat toe up to x = 2, steep straight part from 2 to 4, flat shoulder from 4 to 6.
CharacteristicCurve toeAndShoulder() {
  return CharacteristicCurve({{0.0, 0.0}, {1.0, 0.02}, {2.0, 0.1}, {3.0, 1.5}, {4.0, 2.9}, {5.0, 2.98}, {6.0, 3.0}});
}

int errorCode(const CharacteristicCurve& c) {
  try {
    c.getY(0.5);
  } catch (const dng_exception& e) {
    return e.code();
  }
  return 0;
}

}  // namespace

TEST(CharacteristicCurve, TwoPointsAreAStraightLineHeldAtTheEnds) {
  const CharacteristicCurve c({{0.0, 0.0}, {1.0, 2.0}});
  EXPECT_DOUBLE_EQ(c.getY(0.25), 0.5);
  EXPECT_EQ(c.getY(-1.0), 0.0);
  EXPECT_EQ(c.getY(5.0), 2.0);
  EXPECT_EQ(c.startX(), 0.0);
  EXPECT_EQ(c.endX(), 1.0);
  EXPECT_EQ(c.startY(), 0.0);
  EXPECT_EQ(c.endY(), 2.0);
}

TEST(CharacteristicCurve, PassesThroughItsPoints) {
  const CharacteristicCurve c({{0.0, 0.0}, {1.0, 1.0}, {2.0, 0.0}});
  EXPECT_EQ(c.getY(0.0), 0.0);
  EXPECT_EQ(c.getY(1.0), 1.0);
  EXPECT_EQ(c.getY(2.0), 0.0);
  // Natural spline through the three points: y = 1.5 x - 0.5 x^3 on [0, 1].
  EXPECT_NEAR(c.getY(0.5), 0.6875, 1e-15);
  EXPECT_NEAR(c.getY(1.5), 0.6875, 1e-15);
}

TEST(CharacteristicCurve, CopyAndAssignmentSolveTheirOwnPoints) {
  CharacteristicCurve c({{0.0, 0.0}, {1.0, 2.0}});
  EXPECT_DOUBLE_EQ(c.getY(0.5), 1.0);
  const CharacteristicCurve copy(c);
  c = CharacteristicCurve({{0.0, 4.0}, {1.0, 0.0}});  // after c has been solved
  EXPECT_DOUBLE_EQ(c.getY(0.5), 2.0);
  EXPECT_EQ(c.getY(-1.0), 4.0);
  EXPECT_DOUBLE_EQ(copy.getY(0.5), 1.0);
  c = c;
  EXPECT_DOUBLE_EQ(c.getY(0.5), 2.0);
}

TEST(CharacteristicCurve, TooFewPointsFailOnEveryEvaluation) {
  const CharacteristicCurve one({{1.0, 1.0}});
  EXPECT_EQ(errorCode(one), 100000);
  EXPECT_EQ(errorCode(one), 100000);  // still unsolved, the lock released
  EXPECT_THROW(one.precalculate(), dng_exception);

  // A curve without points reports a logic error instead of reading a first point.
  const CharacteristicCurve empty;
  EXPECT_EQ(errorCode(empty), 100000);
  EXPECT_THROW(empty.startX(), std::logic_error);
  EXPECT_THROW(empty.endY(), std::logic_error);
  EXPECT_THROW(empty.getFirstX(0.5), std::logic_error);
  EXPECT_THROW(empty.averageSlope(), std::logic_error);
  EXPECT_THROW(empty.linearPortionStart(), std::logic_error);
  EXPECT_THROW(empty.linearPortionEnd(), std::logic_error);
}

TEST(CharacteristicCurve, GetFirstX) {
  const CharacteristicCurve line({{0.0, 0.0}, {1.0, 2.0}});
  EXPECT_EQ(line.getFirstX(-1.0), 0.0);
  EXPECT_EQ(line.getFirstX(2.5), 1.0);
  // y = 1 is reached at x = 0.5; the scan works in steps of 0.01 and may stop one step late.
  const double x = line.getFirstX(1.0);
  EXPECT_GE(line.getY(x), 1.0);
  EXPECT_NEAR(x, 0.505, 0.0051);
}

TEST(CharacteristicCurve, AverageSlope) {
  // Change of y per hundredth of the range: 2 * 0.01.
  EXPECT_NEAR(CharacteristicCurve({{0.0, 0.0}, {1.0, 2.0}}).averageSlope(), 0.02, 1e-12);
  EXPECT_TRUE(std::isnan(CharacteristicCurve({{1.0, 0.0}, {1.0, 1.0}, {1.0, 2.0}}).averageSlope()));
  EXPECT_TRUE(std::isnan(CharacteristicCurve({{1.0, 0.0}}).averageSlope()));
}

TEST(CharacteristicCurve, LinearPortionOfToeAndShoulder) {
  const CharacteristicCurve c = toeAndShoulder();
  // The straight part runs from x = 2 to 4; the spline rounds its corners and the scan steps
  // by hundredths of the range (0.06).
  const cv::Point2d start = c.linearPortionStart();
  const cv::Point2d end = c.linearPortionEnd();
  EXPECT_NEAR(start.x, 2.0, 0.2);
  EXPECT_NEAR(end.x, 4.0, 0.2);
  EXPECT_DOUBLE_EQ(start.y, c.getY(start.x));
  EXPECT_DOUBLE_EQ(end.y, c.getY(end.x));
}

TEST(CharacteristicCurve, FirstEvaluationFromManyThreads) {
  const CharacteristicCurve reference = toeAndShoulder();
  std::vector<double> expected;
  for (int k = 0; k <= 60; ++k) expected.push_back(reference.getY(0.1 * k));

  for (int round = 0; round < 20; ++round) {
    const CharacteristicCurve fresh = toeAndShoulder();  // unsolved
    constexpr int kThreads = 16;
    std::barrier start(kThreads);
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int k = 0; k <= 60; ++k)
          if (fresh.getY(0.1 * ((k + t) % 61)) != expected[(k + t) % 61]) ++mismatches[t];
      });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "round " << round << ", thread " << t;
  }
}
