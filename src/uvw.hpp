// Small header-only wrapper over libuv: loops, TCP handles, timers, idle and prepare handles and their events.
#pragma once

#include "uvw/Emitter.hpp"
#include "uvw/Event.hpp"
#include "uvw/Handle.hpp"
#include "uvw/IdleHandle.hpp"
#include "uvw/Loop.hpp"
#include "uvw/PrepareHandle.hpp"
#include "uvw/TCPHandle.hpp"
#include "uvw/TimerHandle.hpp"
