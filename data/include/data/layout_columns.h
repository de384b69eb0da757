// The column layout a listing pane stores, kept in step with the pane's sort and grouping columns.
#pragma once

#include <cstdint>
#include <vector>

class CSchema;

// Checks and completes a pane's column layout for storing, and keeps the pane's sort and grouping
// columns in step with it. An empty layout becomes the default layout of the kind (7124 when the
// kind has none); entries of field id 0 are dropped and every column is added to the schema where
// missing (the column-type AddFormFieldColumn of data/schema.h). *sort (bit 31: descending) and
// *group are the field ids of the sort and grouping columns, -1 or 0x7FFFFFFF none (either pointer
// may be null): a column that the schema neither holds nor can make for the kind is no longer
// sorted or grouped on (-1); a grouping column other than 0 that the layout does not show is
// appended to it with the schema's width. 0, or 7124 for a layout too short for its count's first
// entry.
int32_t AddFormFieldColumn(CSchema* schema, std::vector<uint8_t>* layout, int32_t* sort, int32_t* group,
                           uint16_t objType, uint8_t subType);
