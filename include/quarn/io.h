/* Generic I/O interface: the architecture's accessors, I/O cookies and the device-managed mapping calls. */
#pragma once
#include <quarn/types.h>
#include <asm/io.h>
#include <asm/iomap.h>
#include <asm/pgtable_types.h>

struct device;
struct device_node;
struct resource;

/*
 * Mapping device memory into the vmalloc space with a cache mode: the address (with the
 * page offset of phys_addr) or NULL. RAM in use is refused. iounmap undoes any of them.
 */
void __iomem *ioremap_nocache(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_uc(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_wc(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_wt(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_cache(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_encrypted(resource_size_t phys_addr, unsigned long size);
void __iomem *ioremap_prot(resource_size_t phys_addr, unsigned long size, unsigned long prot_val);
static inline void __iomem *ioremap(resource_size_t phys_addr, unsigned long size)
{
	return ioremap_nocache(phys_addr, size);
}
void iounmap(volatile void __iomem *addr);
/* Sets the cache mode of size / 4096 pages of a kernel mapping. */
int ioremap_change_attr(unsigned long vaddr, unsigned long size, enum page_cache_mode pcm);
/* Kernel page tables for [addr, end) onto phys_addr: 0 or -ENOMEM. */
[[nodiscard]] int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
				     pgprot_t prot);
void ioremap_huge_init(void);

enum devm_ioremap_type {
	DEVM_IOREMAP = 0,
	DEVM_IOREMAP_NC,
	DEVM_IOREMAP_UC,
	DEVM_IOREMAP_WC,
};

/*
 * Device-managed mappings. They need the driver core's device-resource records and the
 * remapping calls; without the driver core only the calls that need neither are provided.
 */
void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_nocache(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_uc(struct device *dev, resource_size_t offset, resource_size_t size);
void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size);
void devm_iounmap(struct device *dev, void __iomem *addr);
void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(struct device *dev, void __iomem *addr);
void __iomem *devm_ioremap_resource(struct device *dev, const struct resource *res);
/* No device-tree address translation here: always ERR_PTR(-EINVAL), *size untouched. */
void __iomem *devm_of_iomap(struct device *dev, struct device_node *node, int index, resource_size_t *size);

/*
 * PCI BAR mappings and their managed forms. They need the PCI core and the remapping calls,
 * which this kernel does not have yet: declared here for their users.
 */
struct pci_dev;
#define PCIM_IOMAP_MAX 6 /* standard BARs */
void __iomem *pci_iomap_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void __iomem *pci_iomap_wc_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void __iomem *pci_iomap_wc(struct pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(struct pci_dev *dev, void __iomem *addr);
void __iomem *const *pcim_iomap_table(struct pci_dev *pdev);
void __iomem *pcim_iomap(struct pci_dev *pdev, int bar, unsigned long maxlen);
void pcim_iounmap(struct pci_dev *pdev, void __iomem *addr);
int pcim_iomap_regions(struct pci_dev *pdev, int mask, const char *name);
int pcim_iomap_regions_request_all(struct pci_dev *pdev, int mask, const char *name);
void pcim_iounmap_regions(struct pci_dev *pdev, int mask);
