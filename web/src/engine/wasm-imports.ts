// The imports that the DSP core's standalone WebAssembly modules declare: the few calls of their C
// library. Nothing the analysis or the vocoders run makes them, so each throws and names itself
// when called, except those a module may call to say something that needs no answer.

export function importStubs(module: WebAssembly.Module, label: string, silent: readonly string[] = []): WebAssembly.Imports {
  const imports: Record<string, Record<string, WebAssembly.ImportValue>> = {};
  for (const { module: from, name, kind } of WebAssembly.Module.imports(module)) {
    if (kind !== 'function') throw new Error(`${label} import ${from}.${name} (${kind}) is not provided`);
    (imports[from] ??= {})[name] = silent.includes(name)
      ? () => {}
      : () => {
          throw new Error(`${label} called ${from}.${name}, which this loader does not provide`);
        };
  }
  return imports;
}
