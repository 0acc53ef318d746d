// The guided flow's store is not part of the shell nor of the projects screen; it registers how a
// new guided project starts, and the new-project dialog hands it the name.

let starter: (name: string) => void = () => {};

export function setGuidedProjectStarter(start: (name: string) => void): void {
  starter = start;
}

export function startGuidedProject(name: string): void {
  starter(name);
}
