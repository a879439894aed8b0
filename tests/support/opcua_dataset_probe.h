// The dataset object's first image area as the tests check it: a friend of the dataset,
// so that the dataset keeps no view of its areas that only tests call.
#pragma once
#include <cstdint>

#include "pubsub/opcua_dataset.h"

struct DataSetProbe {
  static uint8_t* FirstArea(const COpcUaDataSet* ds) { return ds->m_pArea[0]; }
};
