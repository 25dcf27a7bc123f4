/* The x86 MSI message layout: address window, destination fields and data fields. */
#pragma once

#define MSI_DATA_VECTOR_SHIFT        0
#define MSI_DATA_VECTOR_MASK         0x000000ff
#define MSI_DATA_VECTOR(v)           (((v) << MSI_DATA_VECTOR_SHIFT) & MSI_DATA_VECTOR_MASK)
#define MSI_DATA_DELIVERY_MODE_SHIFT 8
#define MSI_DATA_DELIVERY_FIXED      (0 << MSI_DATA_DELIVERY_MODE_SHIFT)
#define MSI_DATA_LEVEL_SHIFT         14
#define MSI_DATA_LEVEL_ASSERT        (1 << MSI_DATA_LEVEL_SHIFT)
#define MSI_DATA_TRIGGER_SHIFT       15
#define MSI_DATA_TRIGGER_EDGE        (0 << MSI_DATA_TRIGGER_SHIFT)

#define MSI_ADDR_BASE_HI             0
#define MSI_ADDR_BASE_LO             0xfee00000u
#define MSI_ADDR_DEST_MODE_SHIFT     2
#define MSI_ADDR_DEST_MODE_PHYSICAL  (0 << MSI_ADDR_DEST_MODE_SHIFT)
#define MSI_ADDR_DEST_MODE_LOGICAL   (1 << MSI_ADDR_DEST_MODE_SHIFT)
#define MSI_ADDR_REDIRECTION_SHIFT   3
#define MSI_ADDR_REDIRECTION_CPU     (0 << MSI_ADDR_REDIRECTION_SHIFT)
#define MSI_ADDR_DEST_ID_SHIFT       12
#define MSI_ADDR_DEST_ID_MASK        0x00ffff0u
#define MSI_ADDR_DEST_ID(dest)       (((dest) << MSI_ADDR_DEST_ID_SHIFT) & 0x000ff000u)
#define MSI_ADDR_EXT_DEST_ID(dest)   ((dest) & 0xffffff00u)
