// Everything the tests share, in one include: the GoogleTest-free support
// library (files, TCP peers, framing, processes, logs, JSON messages, the
// info client, in-process loop helpers) and the service fixture.
#pragma once

#include "fakeredis.h"
#include "framing.h"
#include "infoclient.h"
#include "jsonmessages.h"
#include "logmatch.h"
#include "loophelpers.h"
#include "millis.h"
#include "nameserver.h"
#include "processes.h"
#include "redisserver.h"
#include "requests.h"
#include "savedsettings.h"
#include "service.h"
#include "tcppeers.h"
#include "tempfiles.h"
