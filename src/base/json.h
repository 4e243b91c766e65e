// The JSON record layer in one include: reader, record reader, field tables, value tree,
// writer, number text.
#pragma once

#include "base/json_fields.h"
#include "base/json_number.h"
#include "base/json_reader.h"
#include "base/json_record.h"
#include "base/json_value.h"
#include "base/json_writer.h"
