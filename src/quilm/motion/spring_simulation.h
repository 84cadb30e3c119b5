#pragma once

// A damped spring from a start position towards an end position, solved in closed form: the
// position and velocity at any time since the start, and whether it has come to rest. Distances
// in logical pixels, time in seconds.

namespace trevix {

struct SpringDescription {
  double mass = 1.0;
  double stiffness = 420.0;
  double damping = 40.0;
};

class SpringSimulation {
 public:
  // At rest once within `distanceTolerance` of `end` and slower than `velocityTolerance`.
  SpringSimulation(SpringDescription spring, double start, double end, double velocity,
                   double distanceTolerance = 1e-3, double velocityTolerance = 1e-3);

  double end() const { return m_end; }
  double x(double seconds) const;
  double dx(double seconds) const;
  bool isDone(double seconds) const;

 private:
  enum class Kind { critical, over, under };

  double m_end;
  double m_distanceTolerance;
  double m_velocityTolerance;
  Kind m_kind;
  // The offset from `end` is c1 e^(r1 t) + c2 e^(r2 t) (over), (c1 + c2 t) e^(r1 t) (critical),
  // or e^(r1 t) (c1 cos(w t) + c2 sin(w t)) (under, w held in r2).
  double m_r1 = 0.0;
  double m_r2 = 0.0;
  double m_c1 = 0.0;
  double m_c2 = 0.0;
};

}  // namespace trevix
