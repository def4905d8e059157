// Highlight and shadow recovery: smooth bends of a value x in [minX, maxX] below or above a
// cutoff, built from the cubic Hermite basis. Both leave x unchanged on the other side of the
// cutoff and for an amount of 0.

float hermiteH00(float t) { return 2.0 * t * t * t - 3.0 * t * t + 1.0; }
float hermiteH10(float t) { return t * t * t - 2.0 * t * t + t; }
float hermiteH01(float t) { return -2.0 * t * t * t + 3.0 * t * t; }
float hermiteH11(float t) { return t * t * t - t * t; }

// Below the cutoff x is raised by a curve that starts at amount * rc / 2 (rc the cutoff's
// relative position) with slope -2 times that and reaches 0 with slope 0 at the cutoff.
float compressInputShadows(float cutoff, float minX, float maxX, float x, float amount) {
  float range = maxX - minX;
  float r = (x - minX) / range;
  float rc = (cutoff - minX) / range;
  if (r < rc) {
    float t = r / rc;
    float start = amount * rc * 0.5;
    r = r + start * (hermiteH00(t) - 2.0 * hermiteH10(t));
  }
  return minX + r * range;
}

// Above the cutoff x is lowered by a curve that leaves 0 with slope 0 at the cutoff and ends
// at amount * (1 - rc) / 2 with slope 2 times that.
float compressInputHighlights(float cutoff, float minX, float maxX, float x, float amount) {
  float r = (x - minX) / (maxX - minX);
  float rc = (cutoff - minX) / (maxX - minX);
  if (r > rc) {
    float t = (r - rc) / (1.0 - rc);
    float end = amount * (1.0 - rc) * 0.5;
    r = r - end * (hermiteH01(t) + 2.0 * hermiteH11(t));
  }
  return minX + (maxX - minX) * r;
}
