// The explorer's USB export: the items of the chosen library from the session's catalog and
// their cached analyses, handed to the export flow; a failure is logged (the job shows it).

import { exportCrateToUsb, type ExportDeps, type ExportRequest, type ExportResult } from '../../export/flow';
import type { ExportAnalysis } from '../../export/track';
import type { LibraryCatalog } from '../../library/catalog';

export async function exportLibraryToUsb(
  catalog: Pick<LibraryCatalog, 'list' | 'crateItems' | 'analysisFor'>,
  request: ExportRequest,
  deps: ExportDeps = {},
): Promise<ExportResult | null> {
  const listItems = async () => {
    const items = await catalog.list();
    if (request.crateId === 'all') return items;
    const ids = new Set(await catalog.crateItems(request.crateId));
    return items.filter((i) => ids.has(i.id));
  };
  const analysisOf = async (item: { id: string }) => (await catalog.analysisFor(item.id)) as ExportAnalysis | null;
  try {
    return await exportCrateToUsb(request, listItems, analysisOf, deps);
  } catch (e) {
    console.error('[morva] OneLibrary export failed:', e);
    return null;
  }
}
