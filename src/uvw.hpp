// Small header-only wrapper over libuv: loops, TCP handles, timers and their events.
#pragma once

#include "uvw/Emitter.hpp"
#include "uvw/Event.hpp"
#include "uvw/Handle.hpp"
#include "uvw/Loop.hpp"
#include "uvw/TCPHandle.hpp"
#include "uvw/TimerHandle.hpp"
