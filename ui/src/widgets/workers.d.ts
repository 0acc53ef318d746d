// Vite turns an import ending in "?worker" into a constructor of that module as a worker.
declare module "*?worker" {
  const WorkerConstructor: new () => Worker;
  export default WorkerConstructor;
}
