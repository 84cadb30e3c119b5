/*
 * Solves the motion of a damped spring once and then evaluates it on demand. The constructor picks
 * one of three formulas from mass, stiffness and damping and fixes its constants; x() and dx()
 * compute position and velocity from them for any time, in any order, with no stepping. isDone()
 * combines the two.
 */
#include "quilm/motion/spring_simulation.h"

#include <cmath>

namespace trevix {

SpringSimulation::SpringSimulation(SpringDescription spring, double start, double end,
                                   double velocity, double distanceTolerance,
                                   double velocityTolerance)
    : m_end(end), m_distanceTolerance(distanceTolerance), m_velocityTolerance(velocityTolerance) {
  const double m = spring.mass;
  const double k = spring.stiffness;
  const double c = spring.damping;
  const double offset = start - end;
  // Its sign picks the formula. The default spring gives 40 * 40 - 4 * 1 * 420 = -80, so it is
  // under-damped, with m_r1 = -20 and m_r2 = sqrt(80) / 2, about 4.47. The mass must not be zero,
  // as every branch divides by it.
  const double discriminant = c * c - 4 * m * k;
  if (discriminant == 0.0) {
    m_kind = Kind::critical;
    m_r1 = -c / (2 * m);
    m_c1 = offset;
    m_c2 = velocity - m_r1 * offset;
  } else if (discriminant > 0.0) {
    m_kind = Kind::over;
    const double root = std::sqrt(discriminant);
    m_r1 = (-c - root) / (2 * m);
    m_r2 = (-c + root) / (2 * m);
    // The two constants solve m_c1 + m_c2 = offset and m_r1 * m_c1 + m_r2 * m_c2 = velocity, so
    // that x(0) is the start and dx(0) the given velocity.
    m_c2 = (velocity - m_r1 * offset) / (m_r2 - m_r1);
    m_c1 = offset - m_c2;
  } else {
    m_kind = Kind::under;
    m_r1 = -c / (2 * m);
    m_r2 = std::sqrt(-discriminant) / (2 * m);
    m_c1 = offset;
    m_c2 = (velocity - m_r1 * offset) / m_r2;
  }
}

double SpringSimulation::x(double t) const {
  switch (m_kind) {
    case Kind::critical:
      return m_end + (m_c1 + m_c2 * t) * std::exp(m_r1 * t);
    case Kind::over:
      return m_end + m_c1 * std::exp(m_r1 * t) + m_c2 * std::exp(m_r2 * t);
    case Kind::under:
      return m_end + std::exp(m_r1 * t) * (m_c1 * std::cos(m_r2 * t) + m_c2 * std::sin(m_r2 * t));
  }
  return m_end;
}

double SpringSimulation::dx(double t) const {
  switch (m_kind) {
    case Kind::critical: {
      const double power = std::exp(m_r1 * t);
      return m_r1 * (m_c1 + m_c2 * t) * power + m_c2 * power;
    }
    case Kind::over:
      return m_c1 * m_r1 * std::exp(m_r1 * t) + m_c2 * m_r2 * std::exp(m_r2 * t);
    case Kind::under: {
      const double power = std::exp(m_r1 * t);
      const double cosine = std::cos(m_r2 * t);
      const double sine = std::sin(m_r2 * t);
      return power * (m_c2 * m_r2 * cosine - m_c1 * m_r2 * sine) +
             m_r1 * power * (m_c2 * sine + m_c1 * cosine);
    }
  }
  return 0.0;
}

bool SpringSimulation::isDone(double t) const {
  // Both tests are needed: an under-damped spring passes the end at speed, and it stands still for
  // an instant at each turning point away from it.
  return std::abs(x(t) - m_end) < m_distanceTolerance && std::abs(dx(t)) < m_velocityTolerance;
}

}  // namespace trevix
