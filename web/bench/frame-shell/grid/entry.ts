import '../probe';
import '../../../src/main';
