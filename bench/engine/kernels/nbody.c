// The five-body planetary simulation: f64 arithmetic and a square root in
// the inner loop, over a small array of structs.
// run(n) sizes -- bench: 3000000, quick: 300000, check: 1000
#include "kernel.h"

// Simulates five bodies attracting one another and returns a hash of the system's total energy
// before and after n steps. The functions share the bodies array: reset rebuilds it, so a second
// run starts from the same state, advance moves it in place, and energy only reads it.
enum { kBodies = 5 };

struct Body {
  double x, y, z, vx, vy, vz, mass;
};

// With distances in astronomical units and time in years, 4 pi squared is the Sun's mass with the
// gravitational constant folded in, so no separate constant appears in advance or energy.
static const double kSolarMass = 4 * 3.141592653589793 * 3.141592653589793;
static const double kDaysPerYear = 365.24;

static struct Body bodies[kBodies];

static void reset(void) {
  static const struct Body initial[kBodies] = {
      {0, 0, 0, 0, 0, 0, 1},
      {4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01, 1.66007664274403694e-03,
       7.69901118419740425e-03, -6.90460016972063023e-05, 9.54791938424326609e-04},
      {8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01, -2.76742510726862411e-03,
       4.99852801234917238e-03, 2.30417297573763929e-05, 2.85885980666130812e-04},
      {1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01, 2.96460137564761618e-03,
       2.37847173959480950e-03, -2.96589568540237556e-05, 4.36624404335156298e-05},
      {1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01, 2.68067772490389322e-03,
       1.62824170038242295e-03, -9.51592254519715870e-05, 5.15138902046611451e-05},
  };
  for (int i = 0; i < kBodies; ++i) {
    bodies[i] = initial[i];
    // The table holds velocities per day and masses relative to body 0, hence the scaling. Body 0
    // needs none: its velocity is still zero and its mass is set below.
    if (i > 0) {
      bodies[i].vx *= kDaysPerYear;
      bodies[i].vy *= kDaysPerYear;
      bodies[i].vz *= kDaysPerYear;
      bodies[i].mass *= kSolarMass;
    }
  }
  bodies[0].mass = kSolarMass;
  // Sums the momentum, then gives body 0 the opposite amount, so the total is zero up to rounding
  // and the system does not drift.
  double px = 0, py = 0, pz = 0;
  for (int i = 0; i < kBodies; ++i) {
    px += bodies[i].vx * bodies[i].mass;
    py += bodies[i].vy * bodies[i].mass;
    pz += bodies[i].vz * bodies[i].mass;
  }
  bodies[0].vx = -px / kSolarMass;
  bodies[0].vy = -py / kSolarMass;
  bodies[0].vz = -pz / kSolarMass;
}

static void advance(double dt) {
  for (int i = 0; i < kBodies; ++i) {
    // Starting at i + 1 visits each pair once; both bodies are updated there, with opposite signs.
    for (int j = i + 1; j < kBodies; ++j) {
      double dx = bodies[i].x - bodies[j].x, dy = bodies[i].y - bodies[j].y, dz = bodies[i].z - bodies[j].z;
      double d2 = dx * dx + dy * dy + dz * dz;
      // The divisor is the distance cubed (d2 = 4 gives 4 * 2 = 8), because dx, dy and dz are not
      // normalised and carry one factor of distance themselves.
      double magnitude = dt / (d2 * __builtin_sqrt(d2));
      bodies[i].vx -= dx * bodies[j].mass * magnitude;
      bodies[i].vy -= dy * bodies[j].mass * magnitude;
      bodies[i].vz -= dz * bodies[j].mass * magnitude;
      bodies[j].vx += dx * bodies[i].mass * magnitude;
      bodies[j].vy += dy * bodies[i].mass * magnitude;
      bodies[j].vz += dz * bodies[i].mass * magnitude;
    }
  }
  // Positions move only after all pairs are done, so every force comes from the same instant; the
  // step uses the new velocities.
  for (int i = 0; i < kBodies; ++i) {
    bodies[i].x += dt * bodies[i].vx;
    bodies[i].y += dt * bodies[i].vy;
    bodies[i].z += dt * bodies[i].vz;
  }
}

static double energy(void) {
  double e = 0;
  for (int i = 0; i < kBodies; ++i) {
    const struct Body* b = &bodies[i];
    e += 0.5 * b->mass * (b->vx * b->vx + b->vy * b->vy + b->vz * b->vz);
    for (int j = i + 1; j < kBodies; ++j) {
      double dx = b->x - bodies[j].x, dy = b->y - bodies[j].y, dz = b->z - bodies[j].z;
      e -= b->mass * bodies[j].mass / __builtin_sqrt(dx * dx + dy * dy + dz * dz);
    }
  }
  return e;
}

uint64_t run(uint32_t n) {
  reset();
  uint64_t hash = double_bits(energy());
  for (uint32_t step = 0; step < n; ++step) advance(0.01);
  return mix64(hash, double_bits(energy()));
}
