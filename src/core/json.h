// The JSON record layer in one include: reader, record reader, value tree, writer, number text.
#pragma once

#include "core/json_number.h"
#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "core/json_writer.h"
